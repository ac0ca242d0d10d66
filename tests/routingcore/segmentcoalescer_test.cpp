#include "foundation/internetchecksum.h"
#include "routingcore/ipchecks.h"
#include "routingcore/packettransmitring.h"
#include "routingcore/segmentcoalescer.h"
#include "tests/appliance/insidesandbox.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace corvalin::test::joining
{
namespace
{

using TBytes = std::vector<uint8_t>;

void Put32(uint8_t* P, uint32_t V)
{
  WriteBE16(P, V >> 16);
  WriteBE16(P + 2, V);
}

// Both checksums of an Ethernet frame holding IPv4 (no options) and TCP.
void SetChecksums(TBytes& F)
{
  uint8_t* ip = F.data() + 14;
  const uint32_t ipLength = uint32_t(ip[2]) << 8 | ip[3];
  ip[10] = ip[11] = 0;
  const uint16_t h = InternetChecksum(ip, 20, 0);
  std::memcpy(ip + 10, &h, 2);
  uint8_t* tcp = ip + 20;
  tcp[16] = tcp[17] = 0;
  uint32_t s, d;
  std::memcpy(&s, ip + 12, 4);
  std::memcpy(&d, ip + 16, 4);
  const uint16_t t = TCPChecksum(tcp, int32_t(ipLength - 20), s, d);
  std::memcpy(tcp + 16, &t, 2);
}

// One segment of a bulk flow as the far LAN host sends it: NOP, NOP and a
// timestamp, ids counting up, payload bytes that depend on the sequence
// number only, so that joined payloads can be told apart.
struct TSegment
{
  uint32_t Sequence = 0;
  uint32_t Payload = 1448;
  uint8_t Flags = 0x10;
  uint16_t Id = 0;
  bool Timestamp = true;
  // Changes to the built frame before its checksums are set.
  std::function<void(TBytes&)> Edit;
  bool BadChecksum = false;
};

constexpr uint32_t FirstSequence = 0xFFFFF000; // wraps within a long run

TBytes Build(const TSegment& S)
{
  const uint32_t tcpHeader = S.Timestamp ? 32 : 20;
  TBytes f(14 + 20 + tcpHeader + S.Payload);
  const uint8_t link[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 8, 0};
  std::memcpy(f.data(), link, 14);
  uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  WriteBE16(ip + 2, 20 + tcpHeader + S.Payload);
  WriteBE16(ip + 4, S.Id);
  ip[6] = 0x40; // DF
  ip[8] = 63;
  ip[9] = 6;
  inet_pton(AF_INET, "10.1.0.5", ip + 12);
  inet_pton(AF_INET, "10.2.0.9", ip + 16);
  uint8_t* tcp = ip + 20;
  WriteBE16(tcp, 5201);
  WriteBE16(tcp + 2, 40000);
  Put32(tcp + 4, FirstSequence + S.Sequence);
  Put32(tcp + 8, 777);
  tcp[12] = uint8_t(tcpHeader / 4 << 4);
  tcp[13] = S.Flags;
  WriteBE16(tcp + 14, 501);
  if (S.Timestamp)
  {
    const uint8_t options[12] = {1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0};
    std::memcpy(tcp + 20, options, 12);
  }
  for (uint32_t i = 0; i < S.Payload; ++i)
    tcp[tcpHeader + i] = uint8_t((S.Sequence + i) * 31 % 251);
  if (S.Edit)
    S.Edit(f);
  SetChecksums(f);
  if (S.BadChecksum)
    f.back() ^= 0xFF;
  return f;
}

// Consecutive segments from Sequence on, Count of them, Size bytes each.
std::vector<TSegment> Stream(uint32_t Sequence, int Count, uint32_t Size = 1448, uint16_t Id = 0)
{
  std::vector<TSegment> out;
  for (int i = 0; i < Count; ++i)
    out.push_back({Sequence + uint32_t(i) * Size, Size, 0x10, uint16_t(Id + i), true, {}, false});
  return out;
}

// What the kernel makes of a frame with a virtio-net header for a device
// that offloads nothing: segments of GSOSize payload bytes, headers copied
// from the first HeaderLength bytes, sequence numbers and ids counting up,
// PSH only on the last, every checksum complete.
std::vector<TBytes> SegmentLikeTheKernel(const uint8_t* Data, uint32_t Length)
{
  TVirtioNetHeader h;
  std::memcpy(&h, Data, sizeof(h));
  const uint8_t* frame = Data + sizeof(h);
  const uint32_t frameLength = Length - uint32_t(sizeof(h));
  EXPECT_EQ(h.Flags, VirtioNetNeedsChecksum);
  EXPECT_EQ(h.GSOType, VirtioNetGSOTCPv4);
  EXPECT_EQ(h.ChecksumStart, 34);
  EXPECT_EQ(h.ChecksumOffset, 16);
  EXPECT_GT(h.GSOSize, 0);
  EXPECT_LE(frameLength - 14, CoalescedIPv4Limit);
  std::vector<TBytes> out;
  const uint8_t* ip = frame + 14;
  EXPECT_EQ(uint32_t(ip[2]) << 8 | ip[3], frameLength - 14) << "IPv4 length of the joined frame";
  const uint32_t sequence = ReadBE32(frame + h.ChecksumStart + 4);
  const uint16_t id = uint16_t(ip[4] << 8 | ip[5]);
  const uint8_t flags = frame[h.ChecksumStart + 13];
  if (h.GSOSize == 0)
    return out;
  for (uint32_t at = h.HeaderLength, i = 0; at < frameLength; at += h.GSOSize, ++i)
  {
    const uint32_t payload = std::min<uint32_t>(h.GSOSize, frameLength - at);
    TBytes s(frame, frame + h.HeaderLength);
    s.insert(s.end(), frame + at, frame + at + payload);
    WriteBE16(s.data() + 16, h.HeaderLength - 14 + payload);
    WriteBE16(s.data() + 18, uint16_t(id + i));
    Put32(s.data() + h.ChecksumStart + 4, sequence + i * h.GSOSize);
    const bool last = at + payload >= frameLength;
    s[h.ChecksumStart + 13] = last ? flags : uint8_t(flags & ~0x09); // PSH, FIN
    SetChecksums(s);
    out.push_back(s);
  }
  return out;
}

// A transmit ring in memory with joining on. What the "kernel" transmits
// lands in Out in its order: the ring's filled slots when kicked, a joined
// frame when sent (as its segments, with their count in Joined).
class TJoiningRing : public TPacketMMAPRawPacketInterface
{
public:
  static constexpr TRingGeometry Ring{2048, 4, 8192, 4, 16};

  TJoiningRing() : Memory(size_t(Ring.FrameSize) * Ring.FrameCount)
  {
    UseRing(Memory.data(), Ring, 32, false, 1u << 20);
    StartJoining();
  }

  std::vector<TBytes> Out;
  std::vector<uint32_t> Groups; // segments per frame that left, in order
  std::deque<int> JoinErrors;
  int Joined = 0;
  std::vector<uint8_t> Memory;

protected:
  int KickKernel() override
  {
    while (true)
    {
      auto* slot = reinterpret_cast<tpacket2_hdr*>(Memory.data() + size_t(FCursor) * Ring.FrameSize);
      if (slot->tp_status != TP_STATUS_SEND_REQUEST)
        return 0;
      const uint8_t* data = Memory.data() + size_t(FCursor) * Ring.FrameSize + 32;
      Out.emplace_back(data, data + slot->tp_len);
      Groups.push_back(1);
      slot->tp_status = TP_STATUS_AVAILABLE;
      FCursor = (FCursor + 1) % Ring.FrameCount;
    }
  }
  int SendJoined(const uint8_t* Frame, uint32_t Length) override
  {
    if (!JoinErrors.empty())
    {
      const int e = JoinErrors.front();
      JoinErrors.pop_front();
      if (e != 0)
        return e;
    }
    ++Joined;
    const auto segments = SegmentLikeTheKernel(Frame, Length);
    Out.insert(Out.end(), segments.begin(), segments.end());
    Groups.push_back(uint32_t(segments.size()));
    return 0;
  }

private:
  uint32_t FCursor = 0;
};

std::vector<TSegment> Cat(std::vector<TSegment> A, const std::vector<TSegment>& B)
{
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

std::function<void(TBytes&)> At(size_t Offset, uint8_t Value)
{
  return [=](TBytes& F) { F[Offset] = Value; };
}

// Offsets in a built frame.
constexpr size_t IPAt = 14, TCPAt = 34;

TEST(SegmentCoalescer, RunsLeaveAsTheKernelWouldSegmentThem)
{
  struct TCase
  {
    const char* Name;
    std::vector<TSegment> Segments;
    std::vector<uint32_t> Groups;
  };
  auto with = [](std::vector<TSegment> Run, size_t Index, auto Change)
  {
    Change(Run[Index]);
    return Run;
  };
  auto edit = [&](size_t Index, std::function<void(TBytes&)> Edit)
  { return with(Stream(0, 3), Index, [&](TSegment& S) { S.Edit = Edit; }); };
  std::vector<TSegment> reordered = Stream(0, 3);
  std::swap(reordered[1], reordered[2]);
  std::vector<TSegment> otherFlow = Stream(0, 4);
  otherFlow[2].Edit = [](TBytes& F) { WriteBE16(F.data() + TCPAt, 5202); };
  std::vector<TSegment> noOptions = Stream(0, 3);
  for (auto& s : noOptions)
    s.Timestamp = false;
  std::vector<TSegment> pureAck = Stream(0, 3);
  pureAck.insert(pureAck.begin() + 1, Stream(1448, 1, 0)[0]);
  const std::vector<TCase> cases = {
      {"contiguous", Stream(0, 3), {3}},
      {"one alone", Stream(0, 1), {1}},
      {"gap", Cat(Stream(0, 2), Stream(4000, 2)), {2, 2}},
      {"reordered", reordered, {1, 1, 1}},
      {"overlap", Cat(Stream(0, 2), Stream(2000, 2)), {2, 2}},
      {"different flow between", otherFlow, {2, 1, 1}},
      {"different destination", edit(2, At(IPAt + 19, 10)), {2, 1}},
      {"PSH ends a run", with(Stream(0, 4), 1, [](TSegment& S) { S.Flags = 0x18; }), {2, 2}},
      {"PSH on the first", with(Stream(0, 2), 0, [](TSegment& S) { S.Flags = 0x18; }), {1, 1}},
      {"FIN", with(Stream(0, 3), 2, [](TSegment& S) { S.Flags = 0x11; }), {2, 1}},
      {"URG", with(Stream(0, 3), 1, [](TSegment& S) { S.Flags = 0x30; }), {1, 1, 1}},
      {"ECE and CWR", with(Stream(0, 3), 0, [](TSegment& S) { S.Flags = 0xD0; }), {1, 2}},
      {"pure ACK between", pureAck, {1, 1, 2}},
      {"no options", noOptions, {3}},
      {"timestamps differ", edit(2, At(TCPAt + 31, 9)), {2, 1}},
      {"another option", edit(1, At(TCPAt + 22, 5)), {1, 1, 1}},
      {"window differs", edit(2, At(TCPAt + 15, 9)), {2, 1}},
      {"acknowledgement differs", edit(2, At(TCPAt + 11, 7)), {2, 1}},
      {"TTL differs", edit(2, At(IPAt + 8, 9)), {2, 1}},
      {"TOS differs", edit(2, At(IPAt + 1, 2)), {2, 1}},
      {"IP options", edit(1, At(IPAt, 0x46)), {1, 1, 1}},
      {"more fragments", edit(1, At(IPAt + 6, 0x20)), {1, 1, 1}},
      {"not TCP", edit(0, At(IPAt + 9, 17)), {1, 2}},
      {"not IPv4", edit(1, At(13, 0xDD)), {1, 1, 1}},
      {"bad TCP checksum", with(Stream(0, 3), 1, [](TSegment& S) { S.BadChecksum = true; }), {1, 1, 1}},
      {"final short segment", Cat(Stream(0, 2), Stream(2896, 1, 500)), {3}},
      {"nothing after a short one", Cat(Cat(Stream(0, 1), Stream(1448, 1, 500)), Stream(1948, 2)), {2, 2}},
      {"longer than the first", Cat(Stream(0, 1, 500), Stream(500, 2)), {1, 2}},
      {"64 KB: 45 segments", Stream(0, 50), {45, 5}},
      {"exactly 65,535 bytes", Cat(Stream(0, 65, 1000), Stream(65000, 1, 483)), {66}},
      {"one byte over", Cat(Stream(0, 65, 1000), Stream(65000, 1, 484)), {65, 1}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Name);
    TJoiningRing ring;
    std::vector<TBytes> in;
    for (auto s : c.Segments)
    {
      s.Id = uint16_t(in.size());
      in.push_back(Build(s));
      ASSERT_TRUE(ring.SendFrame(in.back().data(), uint32_t(in.back().size())));
    }
    ring.Flush();
    EXPECT_EQ(ring.Groups, c.Groups);
    ASSERT_EQ(ring.Out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i)
      EXPECT_EQ(ring.Out[i], in[i]) << "frame " << i;
    EXPECT_EQ(ring.TransmitDrops(), 0u);
  }
}

// The kernel numbers a joined frame's segments from its first id on: a run
// whose ids do not count up is joined all the same, and only the ids (with
// the header checksum) differ from what came in.
TEST(SegmentCoalescer, IdsNeedNotCountUp)
{
  TJoiningRing ring;
  std::vector<TBytes> in;
  for (auto s : Stream(0, 3))
  {
    s.Id = uint16_t(9000 - s.Sequence);
    in.push_back(Build(s));
    ring.SendFrame(in.back().data(), uint32_t(in.back().size()));
  }
  ring.Flush();
  ASSERT_EQ(ring.Groups, std::vector<uint32_t>{3});
  for (size_t i = 0; i < in.size(); ++i)
  {
    TBytes expected = in[i];
    WriteBE16(expected.data() + IPAt + 4, uint16_t(in[0][IPAt + 4] << 8 | in[0][IPAt + 5]) + i);
    SetChecksums(expected);
    EXPECT_EQ(ring.Out[i], expected) << i;
  }
}

TEST(SegmentCoalescer, StaysInsideWhatItIsGiven)
{
  const TBytes whole = Build(Stream(0, 1)[0]);
  TSegmentCoalescer coalescer(14);
  for (uint32_t length = 0; length < whole.size(); ++length)
  {
    // An exact copy of the first Length bytes: a read past them is caught
    // by the sanitizer builds, and the IPv4 length no longer fits.
    const TBytes cut(whole.begin(), whole.begin() + length);
    EXPECT_FALSE(coalescer.Start(cut.data(), length)) << length;
    EXPECT_FALSE(coalescer.Holding());
  }
  EXPECT_FALSE(coalescer.Start(nullptr, 0));
  TBytes padded = whole;
  padded.resize(whole.size() + 6, 0xEE);
  ASSERT_TRUE(coalescer.Start(padded.data(), uint32_t(padded.size())));
  EXPECT_EQ(coalescer.FrameLength(), whole.size()) << "link padding is not held";
}

TEST(SegmentCoalescer, ARefusingDeviceIsWrittenFrameByFrame)
{
  struct TCase
  {
    std::deque<int> Errors; // of the joined sends, in order
    bool StillJoining;
    uint32_t Drops;
    size_t Out; // frames that left
  };
  // Runs of 3, 3 and 3: the first refused ends joining at once; a full
  // queue after a joined frame went through is a loss, no more.
  const TCase cases[] = {
      {{EINVAL}, false, 3, 6}, {{ENOBUFS}, false, 3, 6},     {{0, ENOBUFS}, true, 3, 6},
      {{0, EIO}, false, 3, 6}, {{EINTR, EINTR}, true, 0, 9},
  };
  for (const auto& c : cases)
  {
    TCaptureLog log;
    TJoiningRing ring;
    ring.JoinErrors = c.Errors;
    for (int run = 0; run < 3; ++run)
    {
      for (const auto& s : Stream(uint32_t(run) * 100000, 3))
      {
        const TBytes f = Build(s);
        EXPECT_TRUE(ring.SendFrame(f.data(), uint32_t(f.size())));
      }
      ring.Flush();
    }
    EXPECT_EQ(ring.Joining(), c.StillJoining);
    EXPECT_EQ(ring.TransmitDrops(), c.Drops);
    EXPECT_EQ(ring.Out.size(), c.Out);
    int lines = 0;
    for (const auto& line : log.Messages())
      lines += line.find("segments are written one by one from now on") != std::string::npos;
    EXPECT_EQ(lines, c.StillJoining ? 0 : 1);
  }
}

// The kernel itself, in a namespace of the sandbox's: a joined frame sent
// over a veth that offloads nothing comes out at the peer as the segments
// it was made of, byte for byte.
TEST(SegmentCoalescerInSandbox, TheKernelSegmentsJoinedFramesBackIntoTheRun)
{
  // It makes links: never in the host's namespace.
  if (!InsideTheSandbox())
    GTEST_SKIP() << "runs only in the sandbox";
  ASSERT_EQ(
      system("ip link add cvsa type veth peer name cvsb && ip link set cvsa up && ip link set cvsb up && "
             "ethtool -K cvsa tso off gso off tx off >/dev/null"),
      0);
  const int receive = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_IP);
  at.sll_ifindex = int(if_nametoindex("cvsb"));
  ASSERT_EQ(bind(receive, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  const int send = socket(AF_PACKET, SOCK_RAW, 0);
  int one = 1;
  ASSERT_EQ(setsockopt(send, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)), 0);
  at.sll_ifindex = int(if_nametoindex("cvsa"));
  at.sll_protocol = 0;
  ASSERT_EQ(bind(send, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);

  for (auto run : {Stream(0, 3), Stream(0, 45), Cat(Stream(0, 4), Stream(5792, 1, 77))})
  {
    TSegmentCoalescer coalescer(14);
    std::vector<TBytes> in;
    for (auto& s : run)
    {
      s.Id = uint16_t(4321 + in.size());
      in.push_back(Build(s));
      ASSERT_TRUE(in.size() == 1 ? coalescer.Start(in.back().data(), uint32_t(in.back().size()))
                                 : coalescer.Append(in.back().data(), uint32_t(in.back().size())));
    }
    uint32_t length = 0;
    const uint8_t* frame = coalescer.Finish(length);
    ASSERT_EQ(::send(send, frame, length, 0), ssize_t(length)) << strerror(errno);
    std::vector<TBytes> out;
    pollfd wait{receive, POLLIN, 0};
    while (out.size() < in.size() && poll(&wait, 1, 2000) > 0)
    {
      TBytes buffer(70000);
      const ssize_t got = recv(receive, buffer.data(), buffer.size(), 0);
      ASSERT_GT(got, 0);
      buffer.resize(size_t(got));
      if (buffer.size() > 37 && ReadBE32(buffer.data() + TCPAt) == (5201u << 16 | 40000u))
        out.push_back(buffer);
    }
    EXPECT_EQ(out, in);
    EXPECT_EQ(SegmentLikeTheKernel(frame, length), in) << "the model agrees with the kernel";
  }
  close(send);
  close(receive);
  EXPECT_EQ(system("ip link del cvsa"), 0);
}

} // namespace
} // namespace corvalin::test::joining
