/*
 * Maps a raw mode byte to its display name and record size; values outside the enum get an answer
 * too.
 */
#include "tunnels/tunnelrecordmode.h"

namespace corvalin
{

std::string_view TunnelRecordModeName(uint8_t Mode)
{
  switch (Mode)
  {
  case rmDisabled:
    return "Disabled";
  case rmUnencrypted:
    return "Unencrypted";
  case rm16KB:
    return "16 KB";
  case rm64KB:
    return "64 KB";
  case rm1MB:
    return "1 MB";
  }
  return "Unknown";
}

int32_t TunnelRecordSize(uint8_t Mode)
{
  switch (Mode)
  {
  case rmUnencrypted:
  case rm64KB:
    return 65536;
  case rm1MB:
    return 1048576;
  // Covers rmDisabled, rm16KB and unknown values; TunnelSendCapacity then leaves 15360 bytes.
  default:
    return 16384;
  }
}

} // namespace corvalin
