// A unit of a VPN client's channel from the hub, any bytes: it is split into
// tunnel packets only within its length, probes are answered, data pieces go
// through the flow receivers, and whatever comes out is a whole IP packet.
#include "tests/support/manualclock.h"
#include "tools/vpnclient/clientdataplane.h"

#include <cstdint>
#include <cstdlib>

namespace
{

struct TCheckedOutput final : corvalin::vpnclient::TClientDataPlaneOutput
{
  bool SendPiece(const uint8_t*, uint32_t Length) override { return Length > 0; }
  void DeliverPacket(const uint8_t* Data, uint32_t Length) override
  {
    // UnpadPacket cut it to the IP header's own length.
    if (Length < 20 || ((uint32_t(Data[2]) << 8) | Data[3]) != Length)
      std::abort();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  TManualClock Clock(1000);
  TCheckedOutput Output;
  vpnclient::TClientDataPlane Plane(Output, Clock);
  Plane.ReceiveUnit(Data, uint32_t(Size));
  Clock.Advance(5000);
  Plane.Service();
  return 0;
}
