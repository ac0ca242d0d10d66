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

// Where the kernel counts the bytes it sent and resent, the flight is no more
// than the bytes sent and not acknowledged (a segment of a few bytes is not
// a segment's worth), and the bytes outstanding are those plus the unsent;
// a kernel that filled less of the buffer counts segments only.
TEST(TCPInfo, BytesOutstandingComeFromTheKernelsByteCounters)
{
  struct TCase
  {
    uint32_t Length, Unacked, Lost, Retrans, Mss;
    uint64_t Sent, Resent, Acked;
    uint32_t Unsent;
    bool Counted;
    uint64_t Outstanding, Flight;
  };
  const TCase Cases[] = {
      {216, 0, 0, 0, 65483, 0, 0, 0, 0, true, 0, 0},
      {216, 1, 0, 0, 65483, 1000, 0, 960, 0, true, 40, 40},
      {216, 1, 0, 0, 65483, 1000, 0, 960, 300, true, 40, 40},
      {216, 10, 0, 0, 1448, 114480, 0, 100000, 0, true, 14480, 14480},
      {216, 10, 2, 2, 1448, 120000, 5000, 100000, 0, true, 15000, 14480},
      {216, 4, 0, 0, 1448, 500, 0, 900, 0, true, 0, 0},
      {192, 1, 0, 0, 65483, 1000, 0, 960, 0, false, 0, 65483},
      {0, 3, 0, 0, 1448, 0, 0, 0, 0, false, 0, 4344},
  };
  for (const TCase& C : Cases)
  {
    TTCPInfo Info{};
    Info.Length = C.Length;
    Info.Standard.tcpi_unacked = C.Unacked;
    Info.Standard.tcpi_lost = C.Lost;
    Info.Standard.tcpi_retrans = C.Retrans;
    Info.Standard.tcpi_snd_mss = C.Mss;
    std::memcpy(reinterpret_cast<uint8_t*>(&Info) + 200, &C.Sent, sizeof C.Sent);
    std::memcpy(reinterpret_cast<uint8_t*>(&Info) + 208, &C.Resent, sizeof C.Resent);
    std::memcpy(reinterpret_cast<uint8_t*>(&Info) + 120, &C.Acked, sizeof C.Acked);
    std::memcpy(reinterpret_cast<uint8_t*>(&Info) + 144, &C.Unsent, sizeof C.Unsent);
    uint64_t Outstanding = 0, Unsent = 0;
    SCOPED_TRACE(testing::Message() << C.Sent << " sent, " << C.Resent << " resent, " << C.Acked << " acked");
    EXPECT_EQ(TCPBytesOutstanding(Info, Outstanding, Unsent), C.Counted);
    if (C.Counted)
    {
      EXPECT_EQ(Outstanding, C.Outstanding);
      EXPECT_EQ(Unsent, C.Unsent);
    }
    EXPECT_EQ(TCPBytesInFlight(Info), C.Flight);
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
