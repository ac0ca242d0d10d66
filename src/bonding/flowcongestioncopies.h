// Each flow congestion report goes out twice, on two message flows that are
// each delivered in order on their own, so that a report held behind a
// retransmission in one flow still arrives through the other. The receiver
// must then take each report once: the copy that comes second, perhaps after
// newer reports came through the other flow, must neither be applied again
// nor undo what those newer reports set.
//
// A report carries nothing that orders it (no number, no time), and a peer
// on older code sends one flow only, so the reports are matched by content:
// a report is a copy when a report with the same bytes came in on another
// flow and has not been matched yet. Both flows carry the same reports in
// the same order, so a match also shows that the unmatched reports queued
// before it on that other flow will not come on this one (their copies were
// lost before they were sent) and they are forgotten. A report that matches
// nothing is new and applied. The same bytes sent twice on purpose (a rate
// that went back to an earlier figure) come on the same flow as the earlier
// ones, so they never match each other.
//
// Bounded: at most Capacity unmatched reports per tunnel are remembered, each
// for at most KeepMilliseconds (a copy stalled longer than that is taken as
// new); the table is made with the tunnel, never per report.
#pragma once

#include <array>
#include <cstdint>

namespace corvalin
{

class TFlowCongestionReportCopies
{
public:
  static constexpr uint32_t Capacity = 64;
  static constexpr int64_t KeepMilliseconds = 10000;

  // True when the report (its body, the flow id it came in) is to be applied;
  // false for the copy of one that came in on another flow.
  bool Take(const uint8_t* Body, uint32_t Size, uint32_t FlowID, int64_t Now);

  uint32_t Remembered() const { return FCount; }

  static uint64_t Fingerprint(const uint8_t* Body, uint32_t Size);

private:
  struct TSeen
  {
    uint64_t Fingerprint;
    int64_t Time;
    uint32_t FlowID;
  };
  void Forget(int64_t Now);

  std::array<TSeen, Capacity> FSeen{};
  uint32_t FCount = 0;
};

} // namespace corvalin
