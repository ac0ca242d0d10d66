// The body of a flow congestion report, the tunnel message that tells the
// peer per flow how fast its data may come and how much delay it meets:
//
//   entry count   4 bytes, unsigned, little-endian
//   per entry     flow id delta (varint, at most 5 bytes), rate in kbit/s
//                 (varint, at most 5 bytes), delay in ms (varint, at most 3)
//
// Varints carry 7 bits a byte, least significant group first, bit 7 set on
// every byte but the last. Entries ascend by flow id and carry the difference
// to the entry before (the first its id itself). A writer stops once the
// report has reached FlowCongestionReportFull bytes, so a report never passes
// FlowCongestionReportMax.
//
// A report comes from the peer: the reader reads only inside the body and
// stops at its end, after more than FlowCongestionReadLimit bytes, or at a
// varint longer than its field allows.
#pragma once

#include <cstdint>

namespace corvalin
{

inline constexpr uint32_t FlowCongestionProtocol = 10;
inline constexpr uint32_t FlowCongestionReportFull = 32751;
inline constexpr uint32_t FlowCongestionReportMax = 32763;
inline constexpr uint32_t FlowCongestionReadLimit = 32750;
// The buffer a report is built in.
inline constexpr uint32_t FlowCongestionReportBuffer = 32768;

struct TFlowCongestionReportEntry
{
  uint32_t FlowID;
  uint32_t Rate;
  uint16_t Delay;
};

// Bytes written at Out (1 to 5).
uint32_t WriteFlowCongestionVarint(uint8_t* Out, uint32_t Value);

class TFlowCongestionReportWriter
{
public:
  // Buffer holds FlowCongestionReportBuffer bytes.
  explicit TFlowCongestionReportWriter(uint8_t* Buffer);

  // Writes one entry; its flow id is not below the one before. False, with
  // nothing written, once the report is full.
  bool Add(const TFlowCongestionReportEntry& Entry);
  bool Full() const { return FSize >= FlowCongestionReportFull; }
  // Writes the entry count; the report's length in bytes.
  uint32_t Finish();
  uint32_t Count() const { return FCount; }

private:
  uint8_t* FBuffer;
  uint32_t FSize = 4;
  uint32_t FCount = 0;
  uint32_t FLastFlowID = 0;
};

class TFlowCongestionReportReader
{
public:
  TFlowCongestionReportReader(const uint8_t* Body, uint32_t Size);

  // The count the report announces (0 for a body shorter than the field).
  uint32_t AnnouncedCount() const { return FAnnounced; }
  // The next entry; false after the announced count, at the body's end,
  // past the read limit or at a malformed entry.
  bool Next(TFlowCongestionReportEntry& Entry);
  // The reader stopped before the announced count: cut, too long or
  // malformed.
  bool Stopped() const { return FStopped; }

private:
  bool ReadVarint(uint32_t MaxBytes, uint32_t& Value);

  const uint8_t* FBody;
  uint32_t FSize;
  uint32_t FPosition = 4;
  uint32_t FAnnounced = 0;
  uint32_t FRead = 0;
  uint32_t FFlowID = 0;
  bool FStopped = false;
};

} // namespace corvalin
