/*
 * Checks the byte form of a flow congestion report from both ends. A writer takes entries through
 * Add and gives the body's length from Finish; a reader over that body yields entries through Next
 * until it returns false. The tests compare exact bytes, round trips, malformed bodies and the
 * size limits at which each side ends.
 */
#include "bonding/flowcongestionreport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace corvalin
{
namespace
{

std::vector<uint8_t> Varint(uint32_t Value)
{
  // Eight bytes leave room to spare: the longest varint of a 32-bit value is five.
  uint8_t out[8] = {};
  const uint32_t n = WriteFlowCongestionVarint(out, Value);
  return std::vector<uint8_t>(out, out + n);
}

// Next returns false both after the last counted entry and at a bad body, so Stopped is read after
// the loop to tell the two apart.
std::vector<TFlowCongestionReportEntry> ReadAll(const std::vector<uint8_t>& Body, bool& Stopped)
{
  TFlowCongestionReportReader reader(Body.data(), uint32_t(Body.size()));
  std::vector<TFlowCongestionReportEntry> entries;
  TFlowCongestionReportEntry entry{};
  while (reader.Next(entry))
    entries.push_back(entry);
  Stopped = reader.Stopped();
  return entries;
}

TEST(FlowCongestionReport, VarintLengthsAtTheirBoundaries)
{
  struct TCase
  {
    uint32_t Value;
    std::vector<uint8_t> Bytes;
  };
  // Seven value bits go in each byte, lowest first, so lengths change at powers of 128. The
  // largest value leaves four bits for its fifth byte, hence 0x0F.
  const TCase cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
      {268435456, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(Varint(c.Value), c.Bytes) << c.Value;
}

// Ids 3 and 5 go as deltas 3 and 2; the writer's bytes read back as they
// went in, the count field included.
TEST(FlowCongestionReport, EntriesGoAsDeltasAndReadBack)
{
  uint8_t buffer[FlowCongestionReportBuffer];
  TFlowCongestionReportWriter writer(buffer);
  ASSERT_TRUE(writer.Add({3, 700, 12}));
  ASSERT_TRUE(writer.Add({5, 100, 16384}));
  const uint32_t size = writer.Finish();
  const std::vector<uint8_t> body(buffer, buffer + size);
  // After the four-byte count, 700 is 5 * 128 + 60, giving 0xBC, 0x05; 16384 is 128 * 128, giving
  // 0x80, 0x80, 0x01.
  const std::vector<uint8_t> expected = {2, 0, 0, 0, 3, 0xBC, 0x05, 12, 2, 100, 0x80, 0x80, 0x01};
  EXPECT_EQ(body, expected);
  bool stopped = true;
  const auto entries = ReadAll(body, stopped);
  EXPECT_FALSE(stopped);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].FlowID, 3u);
  EXPECT_EQ(entries[1].FlowID, 5u);
  EXPECT_EQ(entries[1].Rate, 100u);
  EXPECT_EQ(entries[1].Delay, 16384);
}

// Peer bytes: the reader stops inside the body and at what no writer makes.
TEST(FlowCongestionReport, ReaderStopsAtCutAndMalformedBodies)
{
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Body;
    size_t Entries;
    bool Stopped;
  };
  // Entries completed before the stop still count. The delay 0x80, 0x80, 0x04 is 4 * 16384 =
  // 65536, one too many for 16 bits, while the four-byte delay encodes 0 and is refused for its
  // length alone.
  const TCase cases[] = {
      {"count 0", {0, 0, 0, 0}, 0, false},
      {"count 0 with bytes after it", {0, 0, 0, 0, 1, 1, 1}, 0, false},
      {"no count field", {1, 0}, 0, true},
      {"empty", {}, 0, true},
      {"count 2, one entry", {2, 0, 0, 0, 1, 1, 1}, 1, true},
      {"entry cut in its varint", {1, 0, 0, 0, 1, 0x80}, 0, true},
      {"six-byte flow id", {1, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 1, 1}, 0, true},
      {"fifth byte above four bits", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 1, 1}, 0, true},
      {"delay beyond 16 bits", {1, 0, 0, 0, 1, 1, 0x80, 0x80, 0x04}, 0, true},
      {"four-byte delay", {1, 0, 0, 0, 1, 1, 0x80, 0x80, 0x80, 0x00}, 0, true},
      {"count far above the body", {0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 1, 2, 2, 2}, 2, true},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    bool stopped = false;
    EXPECT_EQ(ReadAll(c.Body, stopped).size(), c.Entries);
    EXPECT_EQ(stopped, c.Stopped);
  }
}

// The writer stops once 32751 bytes are reached (a report never passes
// 32763); the reader reads no entry that starts past 32750.
TEST(FlowCongestionReport, SizeLimitsOfWriterAndReader)
{
  std::vector<uint8_t> buffer(FlowCongestionReportBuffer, 0xEE);
  TFlowCongestionReportWriter writer(buffer.data());
  // The step of 2^28 makes each later delta five bytes long, even when id wraps to 0 after 16
  // steps.
  uint32_t id = 0;
  // Widest entries: 5 + 5 + 3 bytes.
  while (writer.Add({id, 4294967295u, 65535}))
    id += 268435456;
  EXPECT_TRUE(writer.Full());
  const uint32_t size = writer.Finish();
  EXPECT_GE(size, FlowCongestionReportFull);
  EXPECT_LE(size, FlowCongestionReportMax);
  // The fill byte just past the end shows that nothing was written beyond the returned size.
  EXPECT_EQ(buffer[size], 0xEE);

  // One-byte entries of three bytes each past the limit.
  std::vector<uint8_t> body = {0xFF, 0xFF, 0, 0};
  // The count of 65535 and the 30 extra bytes ensure that the read limit ends the loop, not the
  // count or the body's end.
  while (body.size() < FlowCongestionReadLimit + 30)
    body.insert(body.end(), {1, 1, 1});
  bool stopped = false;
  const auto entries = ReadAll(body, stopped);
  EXPECT_TRUE(stopped);
  // Entries start at 4 + 3k; with the limit at 32750 the last k is 10915, starting at 32749, so
  // 10916 are read.
  EXPECT_EQ(entries.size(), (FlowCongestionReadLimit - 4) / 3 + 1);
}

} // namespace
} // namespace corvalin
