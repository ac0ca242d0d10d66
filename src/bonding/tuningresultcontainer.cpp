/*
 * Keeps the tested speeds as a sorted list inside one vector, linked by index instead of pointer.
 * Nodes are only appended, so an index stays valid until Clear. FindOrInsert walks from the last
 * node found, which keeps lookups of neighbouring speeds short, and the record calls then act on
 * that node. After a None the current node is still the previous one, so check the result before
 * recording.
 */
#include "bonding/tuningresultcontainer.h"

namespace corvalin
{

TTuningResultContainer::TTuningResultContainer(int32_t Capacity) : FCapacity(Capacity > 0 ? Capacity : 1)
{
  FNodes.reserve(std::size_t(FCapacity));
  Clear();
}

void TTuningResultContainer::Clear()
{
  FNodes.clear();
  FNodes.push_back(TNode{FirstSpeed});
  FLowest = FHighest = FCurrent = 0;
}

int32_t TTuningResultContainer::Insert(uint32_t Speed, int32_t Lower, int32_t Higher)
{
  // Tested before the append, so the vector never outgrows its reserved block and never
  // reallocates.
  if (int32_t(FNodes.size()) >= FCapacity)
    return None;
  const int32_t index = int32_t(FNodes.size());
  TNode node;
  node.Speed = Speed;
  node.Lower = Lower;
  node.Higher = Higher;
  FNodes.push_back(node);
  if (Lower != None)
    FNodes[std::size_t(Lower)].Higher = index;
  else
    FLowest = index;
  if (Higher != None)
    FNodes[std::size_t(Higher)].Lower = index;
  else
    FHighest = index;
  return index;
}

int32_t TTuningResultContainer::FindOrInsert(uint32_t Speed)
{
  // 67 becomes 65. In a fresh record 64 becomes 60, which gets a new node below the first one.
  const uint32_t speed = Speed - Speed % 5;
  int32_t node = FCurrent != None ? FCurrent : FLowest;
  if (node == None)
    return None;
  int32_t found = None;
  if (FNodes[std::size_t(node)].Speed <= speed)
  {
    // Up while the next node is not beyond the speed.
    while (FNodes[std::size_t(node)].Higher != None &&
           FNodes[std::size_t(FNodes[std::size_t(node)].Higher)].Speed <= speed)
      node = FNodes[std::size_t(node)].Higher;
    found = FNodes[std::size_t(node)].Speed == speed ? node
                                                     : Insert(speed, node, FNodes[std::size_t(node)].Higher);
  }
  else
  {
    // Stops at the lowest node not below the speed, so a missing speed belongs directly beneath
    // it.
    while (FNodes[std::size_t(node)].Lower != None &&
           FNodes[std::size_t(FNodes[std::size_t(node)].Lower)].Speed >= speed)
      node = FNodes[std::size_t(node)].Lower;
    found = FNodes[std::size_t(node)].Speed == speed ? node
                                                     : Insert(speed, FNodes[std::size_t(node)].Lower, node);
  }
  if (found != None)
    FCurrent = found;
  return found;
}

void TTuningResultContainer::RecordSuccess(uint32_t Tick)
{
  if (FCurrent == None)
    return;
  TNode& node = FNodes[std::size_t(FCurrent)];
  ++node.Successes;
  // Successes is at least 1 here, so the subtraction does not wrap: 0 successes and 3 failures
  // become 1 and 0.
  if (node.Failures >= node.Successes)
    node.Failures = node.Successes - 1;
  node.LastSuccess = Tick;
}

void TTuningResultContainer::RecordFailure(uint32_t Tick)
{
  if (FCurrent == None)
    return;
  TNode& node = FNodes[std::size_t(FCurrent)];
  ++node.Failures;
  node.LastFailure = Tick;
}

} // namespace corvalin
