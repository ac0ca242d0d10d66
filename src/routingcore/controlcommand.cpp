/*
 * Converts control commands to and from their wire bytes, one byte at a time, so neither the
 * host's byte order nor the buffer's alignment matters. No state is kept between calls.
 */
#include "routingcore/controlcommand.h"

#include <cstring>

namespace corvalin
{

namespace
{

uint32_t Read32(const uint8_t* P)
{
  // Widened before the shift: a promoted byte of 0x80 or more would overflow a signed int at 24.
  return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

void Write32(uint8_t* P, uint32_t V)
{
  P[0] = uint8_t(V);
  P[1] = uint8_t(V >> 8);
  P[2] = uint8_t(V >> 16);
  P[3] = uint8_t(V >> 24);
}

} // namespace

// No result may exceed ControlCommandMaxArguments, since the parser fills Command.Arguments by
// this count unchecked.
uint32_t ControlCommandArgumentCount(uint32_t Code)
{
  switch (Code)
  {
  case ccPingRequest:
  case ccPingReply:
  case ccDataPlanReport:
  case ccFlowAcknowledgements:
    return 1;
  case ccCapacityReport:
    return 3;
  default:
    return 0;
  }
}

TControlCommandResult ParseControlCommand(const uint8_t* Packet, uint32_t Length, TControlCommand& Command)
{
  if (Length < ControlCommandBaseBytes)
    return crTruncated;
  const uint32_t payload = uint32_t(Packet[0]) | (uint32_t(Packet[1]) << 8);
  if (payload + ControlCommandHeaderBytes > Length ||
      payload < ControlCommandBaseBytes - ControlCommandHeaderBytes)
    return crTruncated;
  Command.Code = Read32(Packet + ControlCommandHeaderBytes);
  Command.ArgumentCount = ControlCommandArgumentCount(Command.Code);
  // Measured against the payload, not Length, so bytes after this packet never pass as arguments.
  // A capacity report needs 8 + 3 x 4 = 20, hence a payload of at least 16. On failure Code and
  // ArgumentCount are already set, Arguments not.
  if (ControlCommandBaseBytes + Command.ArgumentCount * 4 > payload + ControlCommandHeaderBytes)
    return crMissingArguments;
  for (uint32_t i = 0; i < Command.ArgumentCount; ++i)
    Command.Arguments[i] = Read32(Packet + ControlCommandBaseBytes + i * 4);
  return crOK;
}

uint32_t WriteControlCommand(uint8_t* Destination, uint32_t Code, const uint32_t* Arguments, uint32_t Count)
{
  if (Count > ControlCommandMaxArguments)
    Count = ControlCommandMaxArguments;
  const uint32_t size = ControlCommandBaseBytes + Count * 4;
  const uint32_t payload = size - ControlCommandHeaderBytes;
  Destination[0] = uint8_t(payload);
  Destination[1] = uint8_t(payload >> 8);
  Destination[2] = uint8_t(ControlCommandFlags);
  Destination[3] = 0;
  Write32(Destination + ControlCommandHeaderBytes, Code);
  for (uint32_t i = 0; i < Count; ++i)
    Write32(Destination + ControlCommandBaseBytes + i * 4, Arguments[i]);
  return size;
}

} // namespace corvalin
