// The record of speeds the heuristic autotuning has tested: nodes sorted by
// speed (multiples of 5 KBit/s) in a doubly linked list, each with how often
// a test at that speed succeeded and failed and when last. One node is
// current: the last one looked up.
//
// The nodes live in a block made once with the record, so that a lookup on
// the routing core thread never allocates; a full block makes the lookup
// fail, and the caller starts a new record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvalin
{

class TTuningResultContainer
{
public:
  static constexpr int32_t None = -1;
  static constexpr uint32_t FirstSpeed = 64;
  static constexpr int32_t DefaultCapacity = 512;

  struct TNode
  {
    uint32_t Speed = 0;
    uint32_t Successes = 0;
    uint32_t Failures = 0;
    uint32_t LastSuccess = 0; // tick
    uint32_t LastFailure = 0; // tick
    int32_t Lower = None;
    int32_t Higher = None;
  };

  // Starts with one node of speed 64.
  explicit TTuningResultContainer(int32_t Capacity = DefaultCapacity);

  // Back to the one node of speed 64.
  void Clear();
  // The node of Speed rounded down to a multiple of 5, inserted where it
  // belongs when missing; it becomes the current node. None when the block
  // is full.
  int32_t FindOrInsert(uint32_t Speed);
  // On the current node: successes + 1, failures at most successes - 1.
  void RecordSuccess(uint32_t Tick);
  // On the current node: failures + 1.
  void RecordFailure(uint32_t Tick);

  int32_t Current() const { return FCurrent; }
  int32_t Lowest() const { return FLowest; }
  int32_t Highest() const { return FHighest; }
  int32_t Count() const { return int32_t(FNodes.size()); }
  const TNode& Node(int32_t Index) const { return FNodes[std::size_t(Index)]; }
  // Node or None.
  int32_t LowerOf(int32_t Index) const { return Index == None ? None : FNodes[std::size_t(Index)].Lower; }
  int32_t HigherOf(int32_t Index) const { return Index == None ? None : FNodes[std::size_t(Index)].Higher; }

private:
  int32_t Insert(uint32_t Speed, int32_t Lower, int32_t Higher);

  std::vector<TNode> FNodes;
  int32_t FCapacity;
  int32_t FLowest = None;
  int32_t FHighest = None;
  int32_t FCurrent = None;
};

} // namespace corvalin
