// Splits an IPv4 packet that is larger than the MTU of the LAN or of tun0
// into fragments before it is written out; every fragment is preceded by a
// copy of the link header and starts on a 4-byte boundary of the output.
#pragma once

#include "routingcore/packetbuffer.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

// Room the routing core gives the fragmenter's output.
inline constexpr int32_t FragmentMaxCount = 120;

struct TFragmentOutput
{
  uint8_t* Buffer; // receives link header + fragment, one after the other
  uint32_t BufferSize;
  uint32_t* Offsets; // start of each fragment's link header in Buffer
  uint32_t* Lengths; // link header + fragment
  int32_t MaxCount;  // room of Offsets and Lengths
  int32_t Count = 0;
};

// IPHeader holds a whole IPv4 packet in Available bytes (the don't-fragment
// flag is the caller's decision). False, with Count 0, when there is nothing
// to do (MTU not below the total length) or the packet cannot be split: a
// header that does not fit Available, an MTU that leaves no 8-byte payload
// unit beside the header, or output that would not fit Output's room.
bool FragmentIPv4Packet(const uint8_t* IPHeader, uint32_t Available, uint32_t MTU, const uint8_t* LinkHeader,
                        uint32_t LinkHeaderLength, TFragmentOutput& Output);

// Room for the fragments of the largest packet, each behind a link header of
// up to LinkRoom bytes on a 4-byte boundary; made once, used per packet.
class TFragmentScratch
{
public:
  explicit TFragmentScratch(uint32_t MTU, uint32_t LinkRoom = 18)
      : FBytes(FragmentMaxCount * (MTU + LinkRoom + 4)), FOffsets(FragmentMaxCount),
        FLengths(FragmentMaxCount)
  {
  }
  TFragmentOutput Output()
  {
    return {FBytes.data(), uint32_t(FBytes.size()), FOffsets.data(), FLengths.data(), FragmentMaxCount};
  }
  const uint8_t* Fragment(const TFragmentOutput& Output, int32_t Index) const
  {
    return FBytes.data() + Output.Offsets[Index];
  }

private:
  std::vector<uint8_t> FBytes;
  std::vector<uint32_t> FOffsets;
  std::vector<uint32_t> FLengths;
};

// False when the packet is not TCP; else the four flags of its TCP header.
bool GetTCPFlags(const TPacketBuffer* Packet, bool& Syn, bool& Ack, bool& Fin, bool& Rst);

} // namespace corvalin
