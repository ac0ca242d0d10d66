/*
 * Exercises the receive and transmit rings of packet sockets without a network interface: two
 * fakes hand ordinary memory to UseRing and override the call that would reach the kernel. For
 * receiving, a test fills blocks and marks them ready, and ReceivePackets passes their frames to
 * Record. For transmitting, SendFrame fills slots and KickKernel plays the kernel that frees them.
 * A ring remembers its position between calls, so the steps within a test depend on their order.
 * The last tests compile filter texts and attach them to a real socket.
 */
#include "routingcore/packetreceivering.h"
#include "routingcore/packettransmitring.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace corvalin::test
{
namespace
{

// The sizes have to agree: 4 x 8192 and 16 x 2048 both come to 32768 bytes. Slot and Data below
// repeat the 2048 as a literal, so a new frame size must be changed there too.
constexpr TRingGeometry SmallRing{2048, 4, 8192, 4, 16};

// A receive ring in ordinary memory, filled the way the kernel fills it.
class TMemoryReceiveRing : public TPacketMMAP3RawPacketInterface
{
public:
  TMemoryReceiveRing() : Memory(size_t(SmallRing.BlockSize) * SmallRing.BlockCount)
  {
    // The ring works on the vector's own storage, so Memory must not be resized afterwards. Its
    // zeroed bytes read as TP_STATUS_KERNEL, which is 0, so a block offers nothing until FillBlock
    // has run on it.
    UseRing(Memory.data(), SmallRing);
  }

  struct TFrame
  {
    uint32_t Length;
    uint32_t Status = TP_STATUS_USER;
    uint16_t TagControl = 0;
    uint32_t Hash = 0;
  };
  void FillBlock(uint32_t Index, const std::vector<TFrame>& Frames)
  {
    uint8_t* block = Memory.data() + size_t(Index) * SmallRing.BlockSize;
    std::memset(block, 0, SmallRing.BlockSize);
    auto* d = reinterpret_cast<tpacket_block_desc*>(block);
    d->hdr.bh1.num_pkts = uint32_t(Frames.size());
    // Headers start 64 bytes into the block and follow every 1600 bytes, with the data 80 bytes
    // after its header. Five frames fit in 8192 bytes: the fifth header is at 6464 and its data
    // ends by 8044.
    d->hdr.bh1.offset_to_first_pkt = 64;
    uint32_t offset = 64;
    for (size_t i = 0; i < Frames.size(); ++i)
    {
      auto* h = reinterpret_cast<tpacket3_hdr*>(block + offset);
      h->tp_len = Frames[i].Length;
      h->tp_snaplen = Frames[i].Length;
      h->tp_status = Frames[i].Status;
      h->tp_mac = 80;
      h->hv1.tp_vlan_tci = Frames[i].TagControl;
      h->hv1.tp_rxhash = Frames[i].Hash;
      // The fill byte is the frame's position counted from 1, so the first byte a test sees tells
      // which frame it got. The cap of 1500 keeps the data clear of the next header.
      std::memset(block + offset + 80, int(i + 1), std::min<uint32_t>(Frames[i].Length, 1500));
      h->tp_next_offset = i + 1 < Frames.size() ? 1600 : 0;
      offset += 1600;
    }
    d->hdr.bh1.block_status = TP_STATUS_USER;
  }
  uint32_t BlockStatus(uint32_t Index)
  {
    return reinterpret_cast<tpacket_block_desc*>(Memory.data() + size_t(Index) * SmallRing.BlockSize)
        ->hdr.bh1.block_status;
  }
  void Shut() { UseRing(nullptr, SmallRing); }

  uint32_t KernelDrops = 0;
  std::vector<uint8_t> Memory;

protected:
  uint32_t ReadKernelDrops() override { return KernelDrops; }
};

struct TSeen
{
  uint8_t First;
  uint32_t Length;
  uint32_t Tag;
  uint32_t Hash;
};

void Record(void* Context, const uint8_t* Frame, uint32_t Length, uint32_t Tag, uint32_t Hash)
{
  static_cast<std::vector<TSeen>*>(Context)->push_back({Frame[0], Length, Tag, Hash});
}

// With a limit of 1000 bytes and 2 blocks, the first read delivers frames 1 and 3 of block 0 and
// the single frame of block 1. Later reads carry on from the remembered block: 2, then 3 and round
// to 0. The last one appends to a vector that still holds block 2's frame, hence three.
TEST(PacketReceiveRing, ReadsReadyBlocksAndGivesThemBack)
{
  TMemoryReceiveRing ring;
  ring.KernelDrops = 5;
  ring.FillBlock(
      0, {{100, TP_STATUS_USER, 0, 11}, {1400}, {200, TP_STATUS_USER | TP_STATUS_VLAN_VALID, 0x2007, 13}});
  ring.FillBlock(1, {{60, TP_STATUS_USER | TP_STATUS_LOSING | TP_STATUS_CSUMNOTREADY}});
  ring.FillBlock(2, {{60}});
  std::vector<TSeen> seen;
  ring.ReceivePackets(1000, 2, Record, &seen);
  ASSERT_EQ(seen.size(), 3u) << "the 1400-byte frame is longer than the limit";
  EXPECT_EQ(seen[0].First, 1);
  EXPECT_EQ(seen[0].Length, 100u);
  EXPECT_EQ(seen[0].Hash, 11u);
  EXPECT_EQ(seen[1].First, 3);
  EXPECT_EQ(seen[1].Tag, 0x2007u);
  EXPECT_EQ(seen[2].Length, 60u);
  EXPECT_EQ(seen[2].Tag, RingChecksumNotReady) << "a checksum left to the hardware is marked";
  EXPECT_EQ(seen[0].Tag, 0u);
  EXPECT_EQ(ring.BlockStatus(0), uint32_t(TP_STATUS_KERNEL));
  EXPECT_EQ(ring.BlockStatus(1), uint32_t(TP_STATUS_KERNEL));
  EXPECT_EQ(ring.BlockStatus(2), uint32_t(TP_STATUS_USER)) << "at most MaxBlocks blocks";
  EXPECT_EQ(ring.ReceiveDrops(), 5u);
  EXPECT_EQ(ring.OversizedFrames(), 1u) << "a skipped frame is counted";
  EXPECT_EQ(ring.CurrentBlock(), 2u);

  seen.clear();
  ring.ReceivePackets(1000, 40, Record, &seen);
  EXPECT_EQ(seen.size(), 1u) << "stops at the first block the kernel still holds";
  EXPECT_EQ(ring.CurrentBlock(), 3u);
  ring.FillBlock(3, {{64}});
  ring.FillBlock(0, {{64}});
  ring.ReceivePackets(1000, 40, Record, &seen);
  EXPECT_EQ(seen.size(), 3u) << "wraps round";
  EXPECT_EQ(ring.CurrentBlock(), 1u);
}

TEST(PacketReceiveRing, ReadingAClosedInterfaceIsLogged)
{
  TCaptureLog log;
  TMemoryReceiveRing ring;
  ring.Shut();
  std::vector<TSeen> seen;
  ring.ReceivePackets(1000, 40, Record, &seen);
  EXPECT_TRUE(log.Contains(" Read from device which is not open"));
  EXPECT_TRUE(seen.empty());
}

// A transmit ring in memory; the "kernel" sends (frees the slots) when
// kicked, unless told to stay busy or to fail.
class TMemoryTransmitRing : public TPacketMMAPRawPacketInterface
{
public:
  explicit TMemoryTransmitRing(bool Cooked = false, uint32_t Threshold = 1u << 20)
      : Memory(size_t(SmallRing.FrameSize) * SmallRing.FrameCount)
  {
    UseRing(Memory.data(), SmallRing, 32, Cooked, Threshold);
  }
  tpacket2_hdr* Slot(uint32_t Index) { return reinterpret_cast<tpacket2_hdr*>(Memory.data() + Index * 2048); }
  const uint8_t* Data(uint32_t Index) { return Memory.data() + Index * 2048 + 32; }

  int Kicks = 0;
  bool KernelBusy = false;
  std::deque<int> Errors;
  std::vector<uint8_t> Memory;

protected:
  // Queued errors go first and leave the slots as they are; with KernelBusy the kick succeeds but
  // frees nothing. The result is an errno value, or 0 for success.
  int KickKernel() override
  {
    ++Kicks;
    if (!Errors.empty())
    {
      const int e = Errors.front();
      Errors.pop_front();
      return e;
    }
    if (!KernelBusy)
      for (uint32_t i = 0; i < SmallRing.FrameCount; ++i)
        Slot(i)->tp_status = TP_STATUS_AVAILABLE;
    return 0;
  }
};

TEST(PacketTransmitRing, ShortRawFramesArePadded)
{
  std::vector<uint8_t> arp(42, 0xAB);
  for (bool cooked : {false, true})
  {
    SCOPED_TRACE(cooked);
    TMemoryTransmitRing ring(cooked);
    // The 0xEE fill shows that the padding is really written as zeros. It also spoils the status
    // words, so the one slot this test uses is made available again.
    std::memset(ring.Memory.data(), 0xEE, ring.Memory.size());
    ring.Slot(0)->tp_status = TP_STATUS_AVAILABLE;
    ASSERT_TRUE(ring.SendFrame(arp.data(), 42));
    EXPECT_EQ(ring.Slot(0)->tp_len, cooked ? 42u : 60u);
    EXPECT_EQ(ring.Slot(0)->tp_status, uint32_t(TP_STATUS_SEND_REQUEST));
    EXPECT_EQ(ring.Slot(0)->tp_net, 32);
    EXPECT_EQ(ring.Data(0)[41], 0xAB);
    if (!cooked)
    {
      for (uint32_t i = 42; i < 60; ++i)
        EXPECT_EQ(ring.Data(0)[i], 0) << i;
    }
    EXPECT_TRUE(ring.FlushPending());
    EXPECT_EQ(ring.CurrentSlot(), 1u);
  }
}

TEST(PacketTransmitRing, BusySlotFlushesOnceAndRetriesOnce)
{
  std::vector<uint8_t> frame(100, 1);
  TMemoryTransmitRing ring;
  for (uint32_t i = 0; i < SmallRing.FrameCount; ++i)
    ASSERT_TRUE(ring.SendFrame(frame.data(), 100));
  EXPECT_EQ(ring.Kicks, 0);
  ASSERT_TRUE(ring.SendFrame(frame.data(), 100)) << "the flush frees the slot";
  EXPECT_EQ(ring.Kicks, 1);
  ring.KernelBusy = true;
  // One send fewer than the ring has slots, because the frame that got in after the flush already
  // holds one.
  for (uint32_t i = 0; i + 1 < SmallRing.FrameCount; ++i)
    ASSERT_TRUE(ring.SendFrame(frame.data(), 100));
  EXPECT_FALSE(ring.SendFrame(frame.data(), 100)) << "still busy after one flush";
  EXPECT_EQ(ring.Kicks, 2);
  EXPECT_TRUE(ring.IsOpen());
}

// EINTR is retried at once, so two of them take three kicks. EAGAIN and ENOBUFS end the flush
// after one kick with the frame still pending and the interface open, while EIO closes it.
TEST(PacketTransmitRing, FlushOutcomes)
{
  std::vector<uint8_t> frame(100, 1);
  struct TCase
  {
    std::deque<int> Errors;
    int Kicks;
    bool Pending;
    bool Open;
  };
  const TCase cases[] = {
      {{}, 1, false, true},       {{EINTR, EINTR}, 3, false, true}, {{EAGAIN}, 1, true, true},
      {{ENOBUFS}, 1, true, true}, {{EIO}, 1, true, false}, // closed
  };
  for (const auto& c : cases)
  {
    TMemoryTransmitRing ring;
    ring.Errors = c.Errors;
    ASSERT_TRUE(ring.SendFrame(frame.data(), 100));
    ring.Flush();
    EXPECT_EQ(ring.Kicks, c.Kicks);
    EXPECT_EQ(ring.FlushPending(), c.Pending);
    EXPECT_EQ(ring.IsOpen(), c.Open);
  }
}

TEST(PacketTransmitRing, RefusesWhatCannotGo)
{
  std::vector<uint8_t> frame(2048, 1);
  TMemoryTransmitRing ring;
  EXPECT_FALSE(ring.SendFrame(frame.data(), 2017)) << "beyond the slot";
  // A slot has 2048 bytes and its data starts at 32, which leaves 2016. This frame takes slot 0,
  // the refused one having used none, so slot 1 is the next to be tried.
  EXPECT_TRUE(ring.SendFrame(frame.data(), 2016));
  ring.Slot(1)->tp_status = TP_STATUS_WRONG_FORMAT;
  EXPECT_FALSE(ring.SendFrame(frame.data(), 100));
  EXPECT_FALSE(ring.IsOpen()) << "a slot in the wrong format closes the interface";
  EXPECT_FALSE(ring.SendFrame(frame.data(), 100));
}

TEST(PacketTransmitRing, FlushesPastTheThreshold)
{
  std::vector<uint8_t> frame(100, 1);
  TMemoryTransmitRing ring(false, 250);
  ASSERT_TRUE(ring.SendFrame(frame.data(), 100));
  ASSERT_TRUE(ring.SendFrame(frame.data(), 100));
  EXPECT_EQ(ring.Kicks, 0);
  // The pending bytes go 100, 200, 300; only the third send passes 250, and that send itself kicks
  // the kernel.
  ASSERT_TRUE(ring.SendFrame(frame.data(), 100));
  EXPECT_EQ(ring.Kicks, 1);
  EXPECT_FALSE(ring.FlushPending());
}

// The filter is compiled for Ethernet frames and attached to an ordinary
// socket: the kernel checks the program the same way.
class TFilterPort : public TMemoryTransmitRing
{
public:
  TFilterPort()
  {
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    std::memcpy(FOwnMAC, mac, 6);
    // A packet socket would need CAP_NET_RAW; a plain UDP socket takes a filter program without
    // it.
    FSocket.Reset(socket(AF_INET, SOCK_DGRAM, 0));
  }
};

TEST(RawPacketInterface, FilterTexts)
{
  TFilterPort port;
  EXPECT_EQ(port.FilterText("", true), "not ether src 00:11:22:AA:BB:CC");
  // The brackets matter once the given text contains "or": without them its second half would
  // match on its own, and the interface's own frames would get through again.
  EXPECT_EQ(port.FilterText("udp port 5000", true), "(not ether src 00:11:22:AA:BB:CC) and (udp port 5000)");
  EXPECT_EQ(port.FilterText("udp port 5000", false), "udp port 5000");
}

TEST(RawPacketInterface, AttachFilter)
{
  TCaptureLog log;
  TFilterPort port;
  EXPECT_FALSE(port.AttachFilter("", true)) << "no compiler yet";
  ASSERT_TRUE(port.OpenFilterCompiler());
  EXPECT_FALSE(port.AttachFilter("", false));
  EXPECT_FALSE(port.FilterAttached());
  EXPECT_TRUE(port.AttachFilter("", true));
  EXPECT_TRUE(port.AttachFilter("udp port 5000", true)) << "replaces the first program";
  EXPECT_TRUE(port.FilterAttached());
  // The misspelt "prot" makes compilation fail, and the program attached before does not stay in
  // force.
  EXPECT_FALSE(port.AttachFilter("udp prot 5000", false));
  EXPECT_FALSE(port.FilterAttached());
  EXPECT_TRUE(log.Contains("Pcap error on BPF attach "));
  EXPECT_TRUE(log.Contains(": udp prot 5000"));
  port.CloseFilterCompiler();
  EXPECT_FALSE(port.AttachFilter("udp", false));
}

} // namespace
} // namespace corvalin::test
