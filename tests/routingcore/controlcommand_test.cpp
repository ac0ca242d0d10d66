/*
 * Checks that WriteControlCommand lays a command out byte for byte as expected and that
 * ParseControlCommand reads it back. One test takes a table of codes through both functions,
 * another pins the byte order with a literal packet, and the last feeds handmade bytes to the
 * parser alone. A packet is a 4-byte header, a 4-byte code and 4 bytes per argument, all
 * little-endian.
 */
#include "routingcore/controlcommand.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvalin
{
namespace
{

TEST(ControlCommand, EveryCodeHasItsSizeAndLayout)
{
  struct TCase
  {
    uint32_t Code;
    std::vector<uint32_t> Arguments;
    uint32_t Size;
  };
  const TCase Cases[] = {
      {ccPingRequest, {7}, 12},          {ccPingReply, {255}, 12},      {ccPingTestStarted, {}, 8},
      {ccPingTestEnded, {}, 8},          {ccSpeedTestStarted, {}, 8},   {ccSpeedTestEnded, {}, 8},
      {ccCapacityReport, {1, 2, 3}, 20}, {ccDataPlanReport, {900}, 12},
  };
  for (const TCase& C : Cases)
  {
    uint8_t Packet[32] = {};
    ASSERT_EQ(WriteControlCommand(Packet, C.Code, C.Arguments.data(), uint32_t(C.Arguments.size())), C.Size)
        << C.Code;
    // The length field counts what follows the first 4 bytes: a report with three arguments takes
    // 4 + 4 + 12 = 20 bytes and says 16.
    EXPECT_EQ(Packet[0] | (Packet[1] << 8), int(C.Size - 4)) << C.Code;
    EXPECT_EQ(Packet[2] | (Packet[3] << 8), 0x1) << C.Code;
    EXPECT_EQ(Packet[4] | (Packet[5] << 8) | (Packet[6] << 16) | (uint32_t(Packet[7]) << 24), C.Code);
    TControlCommand Parsed;
    ASSERT_EQ(ParseControlCommand(Packet, C.Size, Parsed), crOK) << C.Code;
    EXPECT_EQ(Parsed.Code, C.Code);
    // A wrong count ends the test here, before the loop reads as many entries of Parsed.Arguments
    // as were written.
    ASSERT_EQ(Parsed.ArgumentCount, C.Arguments.size());
    for (size_t I = 0; I < C.Arguments.size(); ++I)
      EXPECT_EQ(Parsed.Arguments[I], C.Arguments[I]) << C.Code << " argument " << I;
  }
}

TEST(ControlCommand, LittleEndianArguments)
{
  uint8_t Packet[20];
  const uint32_t Report[3] = {0x01020304, 0xA0B0C0D0, 5};
  WriteControlCommand(Packet, ccCapacityReport, Report, 3);
  const uint8_t Expected[20] = {16, 0, 1, 0, 31, 0, 0, 0, 4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0, 5, 0, 0, 0};
  EXPECT_EQ(0, memcmp(Packet, Expected, sizeof Expected));
}

TEST(ControlCommand, PacketsTooShortForTheirCodeAreRefused)
{
  struct TCase
  {
    std::vector<uint8_t> Bytes;
    TControlCommandResult Result;
  };
  // The length is held against the bytes given: length 8 needs 4 + 8 = 12 bytes, so 8 are
  // truncated, while 9 bytes with length 4 are enough.
  const TCase Cases[] = {
      {{}, crTruncated},
      {{4, 0, 1, 0, 20, 0, 0}, crTruncated},                       // code cut
      {{8, 0, 1, 0, 1, 0, 0, 0}, crTruncated},                     // length says more than given
      {{2, 0, 1, 0, 20, 0, 0, 0}, crTruncated},                    // no room for the code
      {{4, 0, 1, 0, 1, 0, 0, 0}, crMissingArguments},              // ping without its id
      {{8, 0, 1, 0, 31, 0, 0, 0, 1, 0, 0, 0}, crMissingArguments}, // report with one of three
      {{4, 0, 1, 0, 60, 0, 0, 0}, crMissingArguments},             // acknowledgements without count
      {{4, 0, 1, 0, 99, 0, 0, 0}, crOK},                           // unknown code, no arguments read
      {{4, 0, 1, 0, 21, 0, 0, 0, 0xEE}, crOK},                     // trailing byte beyond the length
  };
  for (const TCase& C : Cases)
  {
    TControlCommand Parsed;
    EXPECT_EQ(ParseControlCommand(C.Bytes.data(), uint32_t(C.Bytes.size()), Parsed), C.Result)
        << C.Bytes.size() << " bytes";
  }
}

} // namespace
} // namespace corvalin
