// Capture files byte for byte (file header, record headers, packets cut to
// the snap length), their size limit, the names and places the daemon
// refuses to write, and the recorder between a listener and its file.
#include "routingcore/capturefile.h"

#include "routingcore/capturetext.h"
#include "tests/routingcore/capturetesting.h"
#include "tests/routingcore/packetloader.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/manualclock.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace corvalin::test
{
namespace
{

// A file that cannot be opened reads as empty, so the callers' checks against contents or size
// also catch a file that is missing.
std::vector<uint8_t> ReadFile(const std::string& Path)
{
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The shifts fix the byte order whatever the host's is: 48 becomes 48, 0, 0, 0.
std::vector<uint8_t> LE32(uint32_t V)
{
  return {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
}

// The record as an independent reader expects it.
std::vector<uint8_t> Record(uint32_t Seconds, uint32_t Micro, const std::vector<uint8_t>& Kept,
                            uint32_t Original)
{
  // Each record is 16 bytes of header and then the kept bytes. Kept and original length differ
  // only for a packet cut to the snap length.
  return Cat({LE32(Seconds), LE32(Micro), LE32(uint32_t(Kept.size())), LE32(Original), Kept});
}

TEST(CaptureFile, HeaderAndRecordsByteForByte)
{
  TTempFolder folder;
  std::string error;
  auto file = TCaptureFile::Create(folder.Path().string(), "lan-1.pcap", 48, 0, error);
  ASSERT_NE(nullptr, file) << error;
  const std::vector<uint8_t> small = IPv4(1, "192.168.1.5", "192.168.1.1", ICMP(8, 0, 0x0102));
  const std::vector<uint8_t> large = IPv4(17, "10.20.0.7", "192.168.1.5", UDP(4000, 9000, 100));
  // Times are given in microseconds and split for the record: 1700000000123456 becomes second
  // 1700000000 and microsecond 123456. The second time leaves just 1 microsecond, which would show
  // a wrong split.
  ASSERT_TRUE(file->WriteRecord(1700000000123456ull, small.data(), uint32_t(small.size())));
  ASSERT_TRUE(file->WriteRecord(1700000001000001ull, large.data(), uint32_t(large.size())));
  EXPECT_EQ(2u, file->Records());

  // The 48 at offset 16 is the snap length passed to Create. The small packet is within it, while
  // the large one of 128 bytes keeps its first 48 and still reports 128 as its original length.
  const std::vector<uint8_t> header = {0xD4, 0xC3, 0xB2, 0xA1, 2,  0, 4, 0, 0,   0, 0, 0,
                                       0,    0,    0,    0,    48, 0, 0, 0, 101, 0, 0, 0};
  const std::vector<uint8_t> expected =
      Cat({header, Record(1700000000, 123456, small, uint32_t(small.size())),
           Record(1700000001, 1, std::vector<uint8_t>(large.begin(), large.begin() + 48),
                  uint32_t(large.size()))});
  // Closing the file first makes the comparison cover what is on disk, not what the object may
  // still hold.
  file.reset();
  const std::string path = folder.Path().string() + "/lan-1.pcap";
  EXPECT_EQ(expected, ReadFile(path));
  struct stat st = {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777) << "captured traffic is nobody else's to read";
}

TEST(CaptureFile, TheSizeLimitKeepsEveryRecordWhole)
{
  TTempFolder folder;
  std::string error;
  const std::vector<uint8_t> packet = IPv4(17, "10.20.0.7", "192.168.1.5", UDP(4000, 9000, 52)); // 80 bytes
  // Header and two records of 16 + 80 bytes fit; the third does not.
  auto file = TCaptureFile::Create(folder.Path().string(), "limit.pcap", 0, 24 + 2 * 96 + 95, error);
  ASSERT_NE(nullptr, file) << error;
  EXPECT_TRUE(file->WriteRecord(0, packet.data(), 80));
  EXPECT_TRUE(file->WriteRecord(0, packet.data(), 80));
  // The limit is 311 bytes and 216 are used, so 95 are left for a record that needs 96. It is
  // refused as a whole, without a partial header or packet.
  EXPECT_FALSE(file->WriteRecord(0, packet.data(), 80));
  EXPECT_TRUE(file->Full());
  // A record of 16 + 1 bytes would fit into the 95 left, so this proves that being full is a
  // lasting state and not a question of the next packet's size.
  EXPECT_FALSE(file->WriteRecord(0, packet.data(), 1)) << "a full file takes nothing more";
  EXPECT_EQ(24u + 2 * 96, file->Bytes());
  file.reset();
  const auto bytes = ReadFile(folder.Path().string() + "/limit.pcap");
  ASSERT_EQ(24u + 2 * 96, bytes.size());
  EXPECT_EQ(LE32(65535), std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 20))
      << "snap length 0 means the largest";
}

TEST(CaptureFile, NamesAndPlacesThatAreRefused)
{
  TTempFolder folder;
  const std::string outside = folder.Path().string() + "/outside";
  ASSERT_EQ(0, ::mkdir(outside.c_str(), 0700));
  // This folder is not made here. The first valid name succeeds only if Create makes it, and the
  // link planted further down needs it to exist.
  const std::string captures = folder.Path().string() + "/captures";
  struct TCase
  {
    const char* Name;
    bool Valid;
  };
  const TCase cases[] = {
      {"lan.pcap", true},
      {"Tunnel_Berlin-2.pcap", true},
      {"../outside/x.pcap", false},
      {"/etc/x.pcap", false},
      {"sub/x.pcap", false},
      {".hidden.pcap", false},
      {".pcap", false},
      {"lan.txt", false},
      {"lan pcap.pcap", false},
      {"", false},
      {"a\nb.pcap", false},
  };
  for (const auto& c : cases)
  {
    // The name check and Create must give the same verdict, so a caller that skips the check still
    // cannot get a file under a refused name.
    EXPECT_EQ(c.Valid, IsValidCaptureFileName(c.Name)) << c.Name;
    std::string error;
    auto file = TCaptureFile::Create(captures, c.Name, 0, 0, error);
    EXPECT_EQ(c.Valid, file != nullptr) << c.Name << ": " << error;
  }
  // 60 letters and the 5 of the ending make 65 characters, one more than allowed.
  EXPECT_FALSE(IsValidCaptureFileName(std::string(60, 'a') + ".pcap")) << "longer than 64";
  EXPECT_TRUE(std::filesystem::is_empty(outside));

  // A link planted under a valid name is not followed.
  const std::string target = outside + "/victim";
  {
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the link to it is tried.
    std::ofstream(target) << "keep";
  }
  ASSERT_EQ(0, ::symlink(target.c_str(), (captures + "/planted.pcap").c_str()));
  std::string error;
  EXPECT_EQ(nullptr, TCaptureFile::Create(captures, "planted.pcap", 0, 0, error));
  // A null result alone would not be enough: opening through the link could already have emptied
  // the target, so its contents are compared as well.
  EXPECT_EQ(std::vector<uint8_t>({'k', 'e', 'e', 'p'}), ReadFile(target));

  // Nor is a capture folder that is a link.
  const std::string linked = folder.Path().string() + "/linked";
  ASSERT_EQ(0, ::symlink(outside.c_str(), linked.c_str()));
  EXPECT_EQ(nullptr, TCaptureFile::Create(linked, "lan.pcap", 0, 0, error));
  EXPECT_FALSE(std::filesystem::exists(outside + "/lan.pcap"));
}

TEST(CaptureRecorder, KeepsWhatTheFilterAdmitsAndHandsEveryCopyBack)
{
  TTempFolder folder;
  TPacketLoader loader;
  TManualClock clock;
  TPacketCapturer capturer(loader.Pools());
  TCaptureSettings settings{};
  settings.FilterProtocol = 17;
  settings.FilterPort = 53;
  auto listener = std::make_unique<TCaptureListener>(capturer, 1, settings, clock);
  // One tick of the routing core, played by this thread, before any packet is captured.
  capturer.Maintain();
  const std::vector<uint8_t> dns = IPv4(17, "192.168.1.5", "8.8.8.8", UDP(4000, 53, 4));
  const std::vector<uint8_t> other = IPv4(17, "192.168.1.5", "8.8.8.8", UDP(4000, 80, 4));
  const std::vector<uint8_t> ping = IPv4(1, "192.168.1.5", "8.8.8.8", ICMP(8, 0, 1));
  for (const auto* bytes : {&dns, &other, &ping})
  {
    TPacketBuffer* p = loader.Load(*bytes);
    // The filter works on the flow key, so protocol and port have to be filled in from the packet
    // before it is captured.
    BuildFlowKey(p->L3, p->L4, p->Hash, 0, p->Size);
    // The clock moves before each capture, so the DNS copy is stamped 1500 ms after the listener's
    // start. On the recorder's base of 1000000000 seconds that gives second 1000000001 and
    // microsecond 500000.
    clock.Advance(1500);
    capturer.CapturePacket(1, *p);
  }
  std::string error;
  auto file = TCaptureFile::Create(folder.Path().string(), "dns.pcap", 0, 0, error);
  ASSERT_NE(nullptr, file) << error;
  TCaptureRecorder recorder(*listener, *file, 1000000000000000ull);
  // One copy is written and two are skipped, so all three reached the recorder and it is here that
  // the filter is applied.
  EXPECT_EQ(1, recorder.Pump(0));
  EXPECT_EQ(2u, recorder.Skipped());
  file.reset();
  const auto bytes = ReadFile(folder.Path().string() + "/dns.pcap");
  ASSERT_EQ(24 + 16 + dns.size(), bytes.size());
  EXPECT_EQ(Record(1000000001, 500000, dns, uint32_t(dns.size())),
            std::vector<uint8_t>(bytes.begin() + 24, bytes.end()))
      << "the copy's time on the listener's base, from the recorder's start";
  // Every copy went back and is freed at the routing core's next tick.
  EndCaptureOnItsThread(capturer, listener);
}

} // namespace
} // namespace corvalin::test
