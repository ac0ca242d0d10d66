/*
 * Packs and unpacks the body of a congestion report: a four-byte entry count, lowest byte first,
 * then three base-128 numbers per entry, with the flow id stored as the difference from the entry
 * before. Writer and reader each keep a running flow id, so entries must be read in the order
 * written, and the count is in place only after Finish.
 */
#include "bonding/flowcongestionreport.h"

#include "bonding/ackrecord.h"

namespace corvalin
{

uint32_t WriteFlowCongestionVarint(uint8_t* Out, uint32_t Value)
{
  return PutBase128(Out, Value);
}

TFlowCongestionReportWriter::TFlowCongestionReportWriter(uint8_t* Buffer) : FBuffer(Buffer) {}

bool TFlowCongestionReportWriter::Add(const TFlowCongestionReportEntry& Entry)
{
  // An entry takes at most 13 bytes: below the full mark there is room.
  if (Full())
    return false;
  // The unsigned subtraction may wrap and the reader's addition wraps back, so any order decodes.
  // Rising ids are shorter: after 100000, id 100005 is stored as 5, in one byte instead of three.
  FSize += WriteFlowCongestionVarint(FBuffer + FSize, Entry.FlowID - FLastFlowID);
  FSize += WriteFlowCongestionVarint(FBuffer + FSize, Entry.Rate);
  FSize += WriteFlowCongestionVarint(FBuffer + FSize, Entry.Delay);
  FLastFlowID = Entry.FlowID;
  ++FCount;
  return true;
}

uint32_t TFlowCongestionReportWriter::Finish()
{
  for (uint32_t i = 0; i < 4; ++i)
    FBuffer[i] = static_cast<uint8_t>(FCount >> (8 * i));
  return FSize;
}

TFlowCongestionReportReader::TFlowCongestionReportReader(const uint8_t* Body, uint32_t Size)
    : FBody(Body), FSize(Size)
{
  if (Body == nullptr || Size < 4)
  {
    // Not even the count field.
    FSize = 0;
    FStopped = true;
    return;
  }
  FAnnounced = uint32_t(Body[0]) | uint32_t(Body[1]) << 8 | uint32_t(Body[2]) << 16 | uint32_t(Body[3]) << 24;
}

bool TFlowCongestionReportReader::ReadVarint(uint32_t MaxBytes, uint32_t& Value)
{
  const uint8_t* start = FBody + FPosition;
  const uint8_t* p = start;
  if (!GetBase128(p, FBody + FSize, MaxBytes, Value))
    return false;
  FPosition += static_cast<uint32_t>(p - start);
  // The fifth byte of a 32-bit value holds its top four bits only.
  return p - start < 5 || p[-1] <= 0x0F;
}

bool TFlowCongestionReportReader::Next(TFlowCongestionReportEntry& Entry)
{
  if (FStopped || FRead >= FAnnounced)
    return false;
  if (FPosition > FlowCongestionReadLimit)
  {
    FStopped = true;
    return false;
  }
  uint32_t delta = 0, rate = 0, delay = 0;
  // Three bytes can carry 21 bits, so the delay needs its own 16-bit check. Entry and the running
  // flow id stay untouched until all three numbers are good.
  if (!ReadVarint(5, delta) || !ReadVarint(5, rate) || !ReadVarint(3, delay) || delay > 0xFFFF)
  {
    FStopped = true;
    return false;
  }
  FFlowID += delta;
  Entry.FlowID = FFlowID;
  Entry.Rate = rate;
  Entry.Delay = static_cast<uint16_t>(delay);
  ++FRead;
  return true;
}

} // namespace corvalin
