// What a tunnel group sends besides the egress scheduler's packets, once per
// main-loop pass: the acknowledgement message for the peer's reliable flows
// and the retransmissions of pieces the peer has not acknowledged in time.
// Both take the best channel of a traffic class that has the credit and the
// room for the piece. An acknowledgement message also goes, as a copy, on the
// class's next best channel: a link that dies without a word swallows what
// it carries until its silence is noticed, and acknowledgements lost there
// would make the peer resend, onto the links that are left, everything they
// delivered in the meantime. The message is small and every record in it
// repeats the receiver's whole state, so the copy costs little and arriving
// twice does no harm.
//
// Channel acceptance (need: the piece, or the least a capacity query asks):
// need within its credit, active, nothing waiting in its output and at least
// need bytes of send room. A channel that does not accept leaves the heap;
// it goes back at the end when need is within its credit and it is the
// group's only usable channel or within the class's bonding latency of the
// fastest channel, and it still passes the class's eligibility test.
#pragma once

#include <cstdint>

namespace corvalin
{

class TConnectedTunnelInterface;
class TConnectedTunnelInterfaceGroup;
class TPacketFlowManager;
class TReceivingFlowIDManager;
class TSendingFlowIDManager;
struct TTrafficClassRecord;

class TRetransmissionSending
{
public:
  static constexpr uint32_t MaxCapacity = 32768;
  static constexpr int32_t MaxExpeditedPerPass = 256;
  static constexpr uint32_t AckMinimum = 64;
  static constexpr uint32_t WriteKind = 17;
  static constexpr int32_t ReasonRetransmission = 1;
  static constexpr int32_t ReasonAcknowledgement = 2;

  explicit TRetransmissionSending(TPacketFlowManager& Flows) : FFlows(Flows) {}

  // True when the piece was written to a channel of the class other than
  // Except.
  bool SendOnClassChannel(TConnectedTunnelInterfaceGroup& Group, int32_t ClassID, const uint8_t* Data,
                          uint32_t Size, int32_t Reason, const TConnectedTunnelInterface* Except = nullptr);
  // The most one piece of the class could take now, at most 32768.
  uint32_t GetClassSendCapacity(TConnectedTunnelInterfaceGroup& Group, int32_t ClassID, uint32_t Minimum);
  void SendAcknowledgements(TConnectedTunnelInterfaceGroup& Group, TReceivingFlowIDManager& Receivers,
                            int32_t DefaultClassID);
  // Looks at no more pieces than there were senders due when it started,
  // and at most MaxExpeditedPerPass more while pieces expedited after a
  // channel fell silent are owed: a sender holding hundreds of them would
  // otherwise send one per pass.
  void SendDueRetransmissions(TConnectedTunnelInterfaceGroup& Group, TSendingFlowIDManager& Senders);

private:
  static int32_t ExpeditedAllowance(TSendingFlowIDManager& Senders);
  bool Accepts(TConnectedTunnelInterface& Channel, uint32_t Need) const;
  // Pops channels that do not accept until one does (left at the top of the
  // heap) or the heap is empty; the rejected ones worth keeping go to FKept.
  TConnectedTunnelInterface* FindAccepting(TConnectedTunnelInterfaceGroup& Group, TTrafficClassRecord& Class,
                                           uint32_t Need, const TConnectedTunnelInterface* Except);
  void PushBackKept(TTrafficClassRecord& Class);

  TPacketFlowManager& FFlows;
  // The channel of the last piece SendOnClassChannel wrote.
  TConnectedTunnelInterface* FLastChannel = nullptr;
  TConnectedTunnelInterface* FKept[64] = {};
  int32_t FKeptCount = 0;
  int32_t FLastChannelIndex = -1; // the group's channel the last piece went on
  uint8_t FAck[MaxCapacity];
};

} // namespace corvalin
