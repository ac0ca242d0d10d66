// A LAN transmit interface that keeps every frame written to it.
#pragma once

#include "routingcore/rawpacketinterface.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvalin::test
{

class TRecordingTransmit : public TRawPacketInterface
{
public:
  TRecordingTransmit() { std::memset(FOwnMAC, 0x0A, 6); }
  bool Open(const TRawPacketOpenOptions&) override { return true; }
  bool SendFrame(const uint8_t* Frame, uint32_t Length) override
  {
    Frames.emplace_back(Frame, Frame + Length);
    return true;
  }
  void Flush() override {}

  // The IP packets of the untagged frames.
  std::vector<std::vector<uint8_t>> Packets() const
  {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : Frames)
      out.emplace_back(f.begin() + 14, f.end());
    return out;
  }

  std::vector<std::vector<uint8_t>> Frames;
};

} // namespace corvalin::test
