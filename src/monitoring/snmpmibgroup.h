// A set of objects that share a prefix and an instance (a MIB-II scalar group
// with instance 0, or one table row with its index as instance), kept as
// nodes that hold their values and publish into the agent's registry. Owners
// set node values from their own threads; the agent's refresh calls the
// group's update callback and publishes the nodes that changed.
#pragma once

#include "monitoring/snmpoid.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace corvalin
{

class TCorvalinSNMPServer;

enum TSNMPNodeKind : uint8_t
{
  nkInteger = 0,
  nkOctetString = 1,
  nkObjectIdentifier = 2,
  nkCounter32 = 3,
  nkGauge32 = 4,
  nkTimeTicks = 5,
  nkGroup = 6, // publishing it publishes the nested group
  nkCounter64 = 8,
};

class TCorvalinSNMPMIBGroup
{
public:
  TCorvalinSNMPMIBGroup(TCorvalinSNMPServer& Agent, TSNMPOID BaseOID, uint32_t Instance);
  virtual ~TCorvalinSNMPMIBGroup() = default;
  TCorvalinSNMPMIBGroup(const TCorvalinSNMPMIBGroup&) = delete;
  TCorvalinSNMPMIBGroup& operator=(const TCorvalinSNMPMIBGroup&) = delete;

  // Appends a node unless one with SubId exists (then nothing changes). Every
  // new node is published at the next Publish.
  void AddNode(uint32_t SubId, TSNMPNodeKind Kind, uint64_t Initial = 0);
  void AddTextNode(uint32_t SubId, const std::string& Initial);
  void AddOIDNode(uint32_t SubId, const TSNMPOID& Initial);
  void AddGroupNode(uint32_t SubId, TCorvalinSNMPMIBGroup& Nested);

  // Store a node's value and mark it changed; false for an unknown node.
  // Numbers: 32-bit kinds keep the low 32 bits (INTEGER as a signed number).
  bool SetNodeValue(uint32_t SubId, uint64_t Value);
  bool SetNodeText(uint32_t SubId, const std::string& Value);
  bool SetNodeOID(uint32_t SubId, const TSNMPOID& Value);
  uint64_t GetNodeValue(uint32_t SubId) const;

  // Publishes the changed nodes in the order they were added; stops at the
  // first failure.
  virtual bool Publish();
  // Runs the update callback; an exception in it is logged at Error.
  void Update();
  // Set before the agent can see the group.
  void SetOnUpdate(std::function<void()> Callback) { FOnUpdate = std::move(Callback); }
  // Marks every node changed, so the next Publish sends them all again.
  void MarkAllChanged();

  const TSNMPOID& BaseOID() const { return FBaseOID; }
  uint32_t Instance() const { return FInstance; }
  TCorvalinSNMPServer& Agent() const { return FAgent; }

private:
  struct TNode
  {
    uint32_t SubId;
    TSNMPNodeKind Kind;
    std::atomic<bool> Changed{true};
    std::atomic<uint64_t> Number{0};
    // Under the agent lock.
    std::string Text;
    TSNMPOID OID;
    TCorvalinSNMPMIBGroup* Nested = nullptr;
  };

  TNode* FindNode(uint32_t SubId);
  const TNode* FindNode(uint32_t SubId) const;
  TNode& Append(uint32_t SubId, TSNMPNodeKind Kind, bool& Added);
  bool PublishNode(TNode& Node);

  TCorvalinSNMPServer& FAgent;
  const TSNMPOID FBaseOID;
  const uint32_t FInstance;
  // Appended under the agent lock; nodes never move.
  std::deque<TNode> FNodes;
  std::function<void()> FOnUpdate;
};

// A group that is in the agent's group list for its whole life.
class TCorvalinSNMPGroup : public TCorvalinSNMPMIBGroup
{
public:
  TCorvalinSNMPGroup(TCorvalinSNMPServer& Agent, TSNMPOID BaseOID, uint32_t Instance);
  ~TCorvalinSNMPGroup() override;

protected:
  // A derived class's constructor ends with Join and its destructor starts
  // with Leave, so that the agent never refreshes a group whose object is
  // half made or half gone.
  void Join();
  void Leave();

private:
  bool FJoined = false;
};

} // namespace corvalin
