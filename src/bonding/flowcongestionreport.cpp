#include "bonding/flowcongestionreport.h"

namespace corvalin
{

uint32_t WriteFlowCongestionVarint(uint8_t* Out, uint32_t Value)
{
  uint32_t n = 0;
  while (Value >= 0x80)
  {
    Out[n++] = static_cast<uint8_t>(Value | 0x80);
    Value >>= 7;
  }
  Out[n++] = static_cast<uint8_t>(Value);
  return n;
}

TFlowCongestionReportWriter::TFlowCongestionReportWriter(uint8_t* Buffer) : FBuffer(Buffer) {}

bool TFlowCongestionReportWriter::Add(const TFlowCongestionReportEntry& Entry)
{
  // An entry takes at most 13 bytes: below the full mark there is room.
  if (Full())
    return false;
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
  Value = 0;
  for (uint32_t i = 0; i < MaxBytes; ++i)
  {
    if (FPosition >= FSize)
      return false;
    const uint8_t byte = FBody[FPosition++];
    // The fifth byte of a 32-bit value holds its top four bits only.
    if (i == 4 && byte > 0x0F)
      return false;
    Value |= uint32_t(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0)
      return true;
  }
  return false;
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
