#include "foundation/tcpinfo.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvalin
{
namespace
{

// The bytes in flight leave out what the peer holds already (selectively
// acknowledged) and what the kernel counts as lost, and count its resends.
TEST(TCPInfo, BytesInFlightCountOnlySegmentsOnTheirWay)
{
  struct TCase
  {
    uint32_t Unacked, Retrans, Sacked, Lost, Mss;
    uint64_t Bytes;
  };
  const TCase Cases[] = {
      {0, 0, 0, 0, 1448, 0},
      {10, 0, 0, 0, 1448, 14480},
      {10, 0, 4, 0, 1448, 8688},
      {10, 2, 4, 3, 1448, 7240},
      {10, 0, 6, 6, 1448, 0},
      {100, 0, 0, 0, 0, 0},
      {4000000000u, 0, 0, 0, 65535, uint64_t(4000000000u) * 65535},
  };
  for (const TCase& C : Cases)
  {
    TTCPInfo Info{};
    Info.Standard.tcpi_unacked = C.Unacked;
    Info.Standard.tcpi_retrans = C.Retrans;
    Info.Standard.tcpi_sacked = C.Sacked;
    Info.Standard.tcpi_lost = C.Lost;
    Info.Standard.tcpi_snd_mss = C.Mss;
    EXPECT_EQ(TCPBytesInFlight(Info), C.Bytes) << C.Unacked << " unacked, " << C.Retrans << " resent, "
                                               << C.Sacked << " sacked, " << C.Lost << " lost";
  }
}

// The fields newer kernels append sit where the kernel writes them: the
// lowest round trip 148 bytes into the buffer, the delivery rate at 160.
TEST(TCPInfo, AppendedFieldsAreReadAtTheKernelsOffsets)
{
  TTCPInfo Info{};
  const uint32_t RoundTrip = 40123;
  const uint64_t Rate = 625000;
  const uint64_t Acked = 987654321;
  std::memcpy(reinterpret_cast<uint8_t*>(&Info) + 148, &RoundTrip, sizeof RoundTrip);
  std::memcpy(reinterpret_cast<uint8_t*>(&Info) + 160, &Rate, sizeof Rate);
  std::memcpy(reinterpret_cast<uint8_t*>(&Info) + 120, &Acked, sizeof Acked);
  EXPECT_EQ(TCPMinimumRoundTrip(Info), RoundTrip);
  EXPECT_EQ(TCPDeliveryRate(Info), Rate);
  EXPECT_EQ(TCPBytesAcked(Info), Acked);
}

} // namespace
} // namespace corvalin
