// The control commands the two ends of a channel exchange inside its stream
// of tunnel packets. Wire form (little-endian): 16-bit payload length (bytes
// after the 4-byte header), 16-bit flags word 0x1 and nothing else, 32-bit
// command code, then the command's 32-bit arguments.
//
//   code  name                 arguments                          size
//   1     ping request         probe id                           12
//   2     ping reply           probe id of the request            12
//   20/21 ping test start/end  -                                  8
//   22    filler               1300 random bytes                  1308
//   23/24 speed test start/end -                                  8
//   31    capacity report      to WAN, from WAN, max bandwidth    20
//   32    data plan report     megabytes left                     12
//   60    flow acknowledgements record count, records            variable
//
// The parser reads only inside the packet it is given and refuses a packet
// too short for its code's arguments.
#pragma once

#include <cstdint>

namespace corvalin
{

enum TControlCommandCode : uint32_t
{
  ccPingRequest = 1,
  ccPingReply = 2,
  ccPingTestStarted = 20,
  ccPingTestEnded = 21,
  ccFiller = 22,
  ccSpeedTestStarted = 23,
  ccSpeedTestEnded = 24,
  ccCapacityReport = 31,
  ccDataPlanReport = 32,
  ccFlowAcknowledgements = 60,
};

inline constexpr uint16_t ControlCommandFlags = 0x1;
inline constexpr uint32_t ControlCommandHeaderBytes = 4;
inline constexpr uint32_t ControlCommandBaseBytes = 8; // header and code
inline constexpr uint32_t ControlCommandMaxArguments = 3;
inline constexpr uint32_t FillerRandomBytes = 1300;
inline constexpr uint32_t FillerCommandBytes = ControlCommandBaseBytes + FillerRandomBytes;

enum TControlCommandResult : uint8_t
{
  crOK,
  // Fewer bytes than header and code, or than the payload length says.
  crTruncated,
  // The code takes more arguments than the packet holds.
  crMissingArguments,
};

struct TControlCommand
{
  uint32_t Code = 0;
  uint32_t ArgumentCount = 0;
  uint32_t Arguments[ControlCommandMaxArguments] = {0, 0, 0};
};

// How many 32-bit arguments the receiver reads for a code (the record count
// for acknowledgements; unknown codes and the filler: none).
uint32_t ControlCommandArgumentCount(uint32_t Code);

// Packet: Length bytes from the start of the tunnel header.
TControlCommandResult ParseControlCommand(const uint8_t* Packet, uint32_t Length, TControlCommand& Command);

// Writes a command with Count arguments (at most three) and returns its size.
uint32_t WriteControlCommand(uint8_t* Destination, uint32_t Code, const uint32_t* Arguments = nullptr,
                             uint32_t Count = 0);

} // namespace corvalin
