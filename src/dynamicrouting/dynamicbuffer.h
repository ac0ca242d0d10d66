// An append buffer that hands its content on when it is nearly full or when
// its maximum age has passed since the last hand-over. The age is checked
// after every append and whenever the owner asks (FlushIfDue), so a lone
// entry leaves within the age of the owner's next check.
#pragma once

#include "foundation/monotonicclock.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace corvalin
{

class TDynamicBuffer
{
public:
  using TFlushHandler = std::function<void(TDynamicBuffer& Buffer, const uint8_t* Data, uint32_t Length)>;

  // FlushSize is cut to the capacity.
  TDynamicBuffer(const TClockSource& Clock, uint32_t MaxAgeMs, uint32_t Capacity, uint32_t FlushSize,
                 TFlushHandler OnFlush);
  TDynamicBuffer(const TDynamicBuffer&) = delete;
  TDynamicBuffer& operator=(const TDynamicBuffer&) = delete;

  // False for a piece longer than the capacity. A piece that would pass the
  // flush size sends what is held first.
  bool Append(const void* Source, uint32_t Length);
  void Flush();
  bool IsDue() const;
  void FlushIfDue();

  uint32_t Fill() const { return FFill; }
  uint32_t Capacity() const { return static_cast<uint32_t>(FData.size()); }

private:
  const TClockSource& FClock;
  std::vector<uint8_t> FData;
  TFlushHandler FOnFlush;
  int64_t FLastFlushMs;
  uint32_t FMaxAgeMs;
  uint32_t FFlushSize;
  uint32_t FFill = 0;
};

// The adds or deletes of one address family for one tunnel.
class TRouteMessagesBuffer : public TDynamicBuffer
{
public:
  TRouteMessagesBuffer(const TClockSource& Clock, uint8_t Subtype, int32_t TargetID, uint32_t EntrySize,
                       TFlushHandler OnFlush);

  uint8_t Subtype() const { return FSubtype; }
  int32_t TargetID() const { return FTargetID; }
  uint32_t EntrySize() const { return FEntrySize; }

  // A block of at most 2047 IPv4 or 1023 IPv6 entries, so that the head
  // and the entries fit one 32 KiB message.
  static constexpr uint32_t BlockCapacity = 32760;
  static constexpr uint32_t MaxAgeMs = 1000;

private:
  uint8_t FSubtype;
  int32_t FTargetID;
  uint32_t FEntrySize;
};

} // namespace corvalin
