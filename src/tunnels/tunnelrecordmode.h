// The record modes of a channel in data mode: how its socket frames the
// tunnel packets on the wire.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvalin
{

enum TTunnelRecordMode : uint8_t
{
  // Not a data mode: the socket stays with the session's own records.
  rmDisabled = 0,
  // Tunnel packets back to back, without record header or protection.
  rmUnencrypted = 1,
  rm16KB = 2,
  rm64KB = 3,
  rm1MB = 4,
};

// "Disabled", "Unencrypted", "16 KB", "64 KB", "1 MB"; "Unknown" otherwise.
std::string_view TunnelRecordModeName(uint8_t Mode);

// The largest record a mode sends or accepts (header included); every value
// but 1, 3 and 4 gets the 16 KiB size.
int32_t TunnelRecordSize(uint8_t Mode);

// What may be queued for one record: room is left for IV, MAC, padding and
// header so that a record stays within the size the receiver accepts.
inline int32_t TunnelSendCapacity(uint8_t Mode)
{
  return TunnelRecordSize(Mode) - 1024;
}

} // namespace corvalin
