// The link messages of one netlink receive. The kernel writes them, but the
// walk treats the buffer as outside input all the same: it reads only inside
// the bytes received, refuses a message whose length does not fit, and never
// trusts alignment (every field is copied out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvalin
{

enum TNetlinkWalkResult : int32_t
{
  nwComplete = 0,  // every message was whole; the buffer ended on a message border
  nwDone = 1,      // an end-of-dump message stopped the walk
  nwTruncated = 2, // a header or message did not fit; the rest was ignored
};

inline constexpr uint16_t NetlinkDoneType = 3;     // NLMSG_DONE
inline constexpr uint16_t NetlinkNewLinkType = 16; // RTM_NEWLINK
inline constexpr size_t NetlinkHeaderSize = 16;    // struct nlmsghdr
inline constexpr size_t NetlinkLinkInfoSize = 16;  // struct ifinfomsg

// Calls OnNewLink(interface index) for every whole new-link message, in order.
// A new-link message too short for its interface header is skipped.
template <typename TOnNewLink>
TNetlinkWalkResult WalkLinkMessages(const uint8_t* Data, size_t Length, TOnNewLink&& OnNewLink)
{
  size_t Offset = 0;
  while (Length - Offset >= NetlinkHeaderSize)
  {
    uint32_t MessageLength;
    uint16_t Type;
    std::memcpy(&MessageLength, Data + Offset, sizeof MessageLength);
    std::memcpy(&Type, Data + Offset + 4, sizeof Type);
    if (MessageLength < NetlinkHeaderSize || MessageLength > Length - Offset)
      return nwTruncated;
    if (Type == NetlinkDoneType)
      return nwDone;
    if (Type == NetlinkNewLinkType && MessageLength >= NetlinkHeaderSize + NetlinkLinkInfoSize)
    {
      int32_t Index;
      std::memcpy(&Index, Data + Offset + NetlinkHeaderSize + 4, sizeof Index);
      OnNewLink(Index);
    }
    const size_t Aligned = (size_t{MessageLength} + 3) & ~size_t{3};
    if (Aligned >= Length - Offset)
      return nwComplete;
    Offset += Aligned;
  }
  return Offset == Length ? nwComplete : nwTruncated;
}

} // namespace corvalin
