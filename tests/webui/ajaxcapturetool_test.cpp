/*
 * Checks the packet capture on two levels. The first tests step a capture run by hand, with a
 * manual clock and callbacks that note rows and bytes. The later ones put the whole tool on its
 * own thread, over a request whose connection stays open, and read its rows from the bus and its
 * reply from the stream. Both feed it through a real capturer, where a listener joins at a
 * Maintain() tick, so a packet must be captured after that tick to be seen.
 */
#include "webui/ajaxcapturetool.h"

#include "foundation/datetime.h"
#include "foundation/ipprotocols.h"
#include "foundation/vthread.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "routingcore/captureaccess.h"
#include "routingcore/packetpools.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tests/webui/capturepackets.h"
#include "tests/webui/porttoolsfixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

using test::IPv4Packet;
using test::TBytes;

constexpr int32_t LANTarget = 1;

// The routing core's side of a capture, driven by the test: a capturer on
// its own pools; each packet goes to every listener of the LAN target.
struct TCoreDouble
{
  TCoreDouble() { InitKnownIPProtocols(); }
  ~TCoreDouble()
  {
    // Gone first, like the routing core at the stop: no listener then waits
    // for a tick that never comes.
    Capturer.reset();
  }
  // The buffer goes back to the pool right after the call, while the run reads the packet in a
  // later Step, so nothing may depend on P by then.
  void Capture(const TBytes& Bytes)
  {
    TPacketBuffer* P = test::PacketOf(Pools, Bytes);
    Capturer->CapturePacket(LANTarget, *P);
    Pools.FreePacket(P, 1);
  }

  // Declared before Capturer, which is built on these pools: members are made in this order and
  // destroyed in reverse.
  TPacketMemoryCacheManagers Pools{0, 0};
  std::unique_ptr<TPacketCapturer> Capturer = std::make_unique<TPacketCapturer>(Pools);
};

// A run over a listener of the double, its outputs recorded.
struct TRunFixture
{
  explicit TRunFixture(bool Live, bool Pcap, const TCaptureSettings& Settings = {})
      : Listener(*Core.Capturer, LANTarget, Settings, Clock)
  {
    // The tick at which the listener joins; packets the tests capture before it would not be
    // delivered.
    Core.Capturer->Maintain();
    TCaptureRun::TOptions Options;
    Options.LiveDisplay = Live;
    Options.PcapFile = Pcap;
    Options.SnapLength = 4;
    TCaptureRun::TOutputs Outputs;
    Outputs.PushRow = [this](const std::vector<std::string>& Cells)
    {
      Rows.push_back(Cells);
      return BrowserThere;
    };
    Outputs.Send = [this](std::string_view Bytes)
    {
      Sent += Bytes;
      return DownloadThere;
    };
    // Shares its flag with PushRow, so a closed browser shows both when a row is pushed and when
    // no packet comes.
    Outputs.Listening = [this] { return BrowserThere; };
    // The run works on the fixture's own Filter: a test may still set ignored addresses after this
    // point and they take effect.
    Run = std::make_unique<TCaptureRun>(Listener, Filter, Options, std::move(Outputs), Clock);
  }
  // The routing core goes first, so the listener does not wait for its tick.
  ~TRunFixture() { Core.Capturer.reset(); }

  // The order matters: the listener needs Clock and Core, and the run needs Listener and Filter,
  // so each is declared after what it uses.
  TManualClock Clock;
  TCoreDouble Core;
  TCaptureListener Listener;
  TCaptureAddressFilter Filter;
  std::unique_ptr<TCaptureRun> Run;
  std::vector<std::vector<std::string>> Rows;
  std::string Sent;
  bool BrowserThere = true;
  bool DownloadThere = true;
};

// Each Step takes one packet from the queue, so four steps deal with the four packets: two become
// rows, one is skipped for its address and one cannot be read.
TEST(CaptureRun, RowsForAdmittedPacketsOnly)
{
  TRunFixture F(true, false);
  TIPv4orV6Address Own;
  StrToAddress("192.168.1.1", Own);
  F.Filter.IgnoreAddresses({Own});
  F.Core.Capture(IPv4Packet(17, test::UDPDatagram("abcdef")));
  F.Core.Capture(IPv4Packet(17, test::UDPDatagram("own"), {192, 168, 1, 1}));
  // Two bytes cannot hold an IPv4 header of at least 20, so this counts as unreadable, not as
  // skipped.
  F.Core.Capture(TBytes{0x00, 0x01});
  F.Core.Capture(IPv4Packet(1, test::ICMPEcho(8, "p")));
  for (int I = 0; I < 4; ++I)
    EXPECT_EQ(F.Run->Step(0), TCaptureRun::csGoOn);
  ASSERT_EQ(F.Rows.size(), 2u);
  EXPECT_EQ(F.Rows[0][2], "UDP");
  EXPECT_EQ(F.Rows[0][8], "61 62 63 64"); // four bytes of snap length
  // The row number counts shown rows alone: the ICMP packet was captured fourth but gets "1", with
  // no gap for the two left out.
  EXPECT_EQ(F.Rows[0][10], "0");
  EXPECT_EQ(F.Rows[1][2], "ICMP");
  EXPECT_EQ(F.Rows[1][10], "1");
  EXPECT_EQ(F.Run->Skipped(), 1u);
  EXPECT_EQ(F.Run->Unreadable(), 1u);
  EXPECT_TRUE(F.Sent.empty());
}

// Each case has a fixture of its own, since a run that has ended cannot serve the next case.
TEST(CaptureRun, EndsForEachReason)
{
  {
    SCOPED_TRACE("the browser closed the tool: noticed without a packet");
    TRunFixture F(true, false);
    F.BrowserThere = false;
    EXPECT_EQ(F.Run->Step(0), TCaptureRun::csBrowserGone);
  }
  {
    SCOPED_TRACE("a row nobody takes");
    TRunFixture F(true, false);
    F.BrowserThere = false;
    F.Core.Capture(IPv4Packet(17, test::UDPDatagram("x")));
    EXPECT_EQ(F.Run->Step(0), TCaptureRun::csBrowserGone);
  }
  {
    SCOPED_TRACE("the download connection failed");
    TRunFixture F(false, true);
    F.DownloadThere = false;
    // A single packet leaves the queue empty once taken, so its record is sent in this same Step
    // and the failed Send shows at once.
    F.Core.Capture(IPv4Packet(17, test::UDPDatagram("x")));
    EXPECT_EQ(F.Run->Step(0), TCaptureRun::csDownloadGone);
  }
  {
    SCOPED_TRACE("more rows waiting than the grid may queue");
    TRunFixture F(true, false);
    // Two above the limit, because Step takes one packet before the rest are counted:
    // MaxQueuedRows + 1 remain, which is the smallest backlog that is too slow.
    for (uint32_t I = 0; I < TCaptureRun::MaxQueuedRows + 2; ++I)
      F.Core.Capture(IPv4Packet(17, test::UDPDatagram("x")));
    EXPECT_EQ(F.Run->Step(0), TCaptureRun::csTooSlow);
    EXPECT_EQ(F.Run->Waiting(), TCaptureRun::MaxQueuedRows + 1);
  }
  {
    SCOPED_TRACE("a download may fall further behind");
    TRunFixture F(false, true);
    for (uint32_t I = 0; I < TCaptureRun::MaxQueuedRows + 2; ++I)
      F.Core.Capture(IPv4Packet(17, test::UDPDatagram("x")));
    EXPECT_EQ(F.Run->Step(0), TCaptureRun::csGoOn);
  }
  {
    SCOPED_TRACE("the capture's time is up");
    TRunFixture F(false, true);
    // Exactly the maximum, so the limit counts as reached at that value and not one millisecond
    // later.
    F.Clock.Advance(TCaptureRun::MaxDurationMs);
    EXPECT_EQ(F.Run->Step(0), TCaptureRun::csLimit);
  }
  {
    SCOPED_TRACE("the routing core stopped");
    TRunFixture F(true, false);
    // A packet is still waiting when the capturer goes; the stop is reported all the same.
    F.Core.Capture(IPv4Packet(17, test::UDPDatagram("x")));
    F.Core.Capturer.reset();
    EXPECT_EQ(F.Run->Step(0), TCaptureRun::csRefused);
  }
}

TEST(CaptureRun, PcapRecordsGoOutInPieces)
{
  TRunFixture F(false, true);
  const TBytes Packet = IPv4Packet(17, test::UDPDatagram("abc"));
  F.Core.Capture(Packet);
  F.Core.Capture(Packet);
  // Two copies wait: the first record is kept back until the queue is empty.
  EXPECT_EQ(F.Run->Step(0), TCaptureRun::csGoOn);
  EXPECT_TRUE(F.Sent.empty());
  EXPECT_EQ(F.Run->Step(0), TCaptureRun::csGoOn);
  // A record is 16 header bytes and the whole packet: the snap length of 4 shortens the displayed
  // bytes, not the file. The 24-byte file header is not part of what the run sends here.
  EXPECT_EQ(F.Sent.size(), 2 * (16 + Packet.size()));
  EXPECT_EQ(F.Run->Written(), 2u);
  EXPECT_TRUE(F.Rows.empty());
}

// A request whose client keeps its connection open after the head, as a
// browser's capture does: reads find nothing, but no end either.
class TOpenStream : public TStringByteStream
{
public:
  using TStringByteStream::TStringByteStream;
  // Hands out the request's head first; after that 0 means nothing has come yet and -1 that the
  // client has closed.
  int32_t Receive(void* Buffer, int32_t Length, int32_t TimeoutMs) override
  {
    if (Remaining() > 0)
      return TStringByteStream::Receive(Buffer, Length, TimeoutMs);
    return Closed ? -1 : 0;
  }
  // Atomic because the test's thread sets it while the tool's thread is reading.
  std::atomic<bool> Closed{false};
};

using TOpenRequest = test::TBasicWidgetRequest<TOpenStream>;

// The whole tool on a request of its own thread, as the web server runs it.
class CaptureTool : public test::TPortToolsFixture
{
protected:
  CaptureTool() : Access(LANTarget)
  {
    F.Environment.Capture = &Access;
    // No address counts as the appliance's own, so the query's network alone decides which packets
    // are left out.
    F.Environment.OwnAddresses = [] { return std::vector<TIPv4orV6Address>{}; };
    Access.Link(Core.Capturer.get());
    // The source is shared beyond this fixture, so the previous one is kept and put back by the
    // destructor.
    Previous = SetWallClockSource(
        []
        {
          // 2026-12-16 08:00:00 UTC.
          return TWallClockReading{EncodeDateTime(2026, 12, 16, 8, 0, 0, 0), 0};
        });
  }
  ~CaptureTool() override
  {
    SetWallClockSource(Previous);
    // Unlinked while Core still exists: the members are destroyed after this body.
    Access.Link(nullptr);
  }

  // Runs the tool with Query on a thread until the test ends its instance
  // (or, with CloseConnection, the client its connection); WhileListening
  // runs while it listens.
  std::string RunCapture(const std::string& Query, const std::function<void()>& WhileListening,
                         bool CloseConnection = false)
  {
    EXPECT_TRUE(F.Bus.AttachInstance("S1", "TMP7"));
    TOpenRequest Request("sessionid=S1&instanceid=TMP7&sourceobject=LANSETTINGS&" + Query);
    std::atomic<bool> Done{false};
    // Written by the tool's thread and read after join(), so it needs no lock.
    std::string Page;
    std::thread Tool(
        [&]
        {
          TAJAXConfigCaptureTool Capture(F.Environment, Request.Connection, "alice");
          Page = Capture.HandleRequest();
          Done = true;
        });
    // The routing core's ticks: the listener registers at the next one.
    for (int I = 0; I < 20000 && Core.Capturer->ListenerCount() == 0 && !Done; ++I)
    {
      Core.Capturer->Maintain();
      TVThread::Sleep(1);
    }
    // The checks here do not return early: leaving with the thread unjoined would end the whole
    // test program.
    EXPECT_EQ(Core.Capturer->ListenerCount(), 1);
    WhileListening();
    if (CloseConnection)
      Request.Stream.Closed = true;
    else
      F.Bus.DestroyInstance("S1", "TMP7");
    // The ticks must go on after the end is signalled, because the listener also waits for one to
    // leave; without them join() could hang.
    for (int I = 0; I < 20000 && !Done; ++I)
    {
      Core.Capturer->Maintain();
      TVThread::Sleep(1);
    }
    Tool.join();
    // The tool has answered on the connection itself, so there is no page left to return.
    EXPECT_TRUE(Page.empty());
    EXPECT_EQ(Core.Capturer->ListenerCount(), 0);
    return Request.Stream.Output();
  }

  // Waits (bounded) until the session holds Count grid rows.
  std::vector<std::string> RowsOf(size_t Count)
  {
    std::vector<std::string> Rows;
    for (int I = 0; I < 20000 && Rows.size() < Count; ++I)
    {
      for (const std::string& Item : F.PollAll("S1"))
        if (Item.find("\"og\": [") != std::string::npos)
          Rows.push_back(Item);
      if (Rows.size() < Count)
        TVThread::Sleep(1);
    }
    return Rows;
  }

  TCoreDouble Core;
  TCaptureAccess Access;
  TWallClockSource Previous = nullptr;
};

TEST_F(CaptureTool, FormAndGridDescription)
{
  std::string Page;
  ASSERT_TRUE(Run("capture", "sourceobject=LANSETTINGS", Page));
  EXPECT_NE(Page.find("Capture tool for LAN Interface"), std::string::npos) << Page;
  EXPECT_NE(Page.find("\"vtoolsubmitmethod\": \"startstop\""), std::string::npos) << Page;
  EXPECT_NE(Page.find("mode=griddata"), std::string::npos);
  EXPECT_EQ(Core.Capturer->ListenerCount(), 0);

  ASSERT_TRUE(Run("capture", "sourceobject=LANSETTINGS&mode=griddata", Page));
  EXPECT_EQ(Page, TAJAXConfigCaptureTool::GridDataReply());
  // rfind from position 0 can match at the very start alone, so the result 0 means that the reply
  // begins with this text.
  EXPECT_EQ(
      Page.rfind("{\r\n\"success\": true,\r\n\"metaData\": {\r\n \"root\":\"rows\",\r\n\t\"fields\": [\r\n"
                 "\t\t{\"name\":\"Size\", \"type\":\"integer\"},\r\n",
                 0),
      0u);
  EXPECT_NE(Page.find("   {\"text\": \"Nr\", \"dataIndex\": \"Nr\", \"width\": 40},\r\n"), std::string::npos);
  EXPECT_NE(Page.find("\"flex\": 1, \"align\": \"center\"}\r\n\t]\r\n},\r\n\"rows\": [\r\n\t]\r\n}\r\n"),
            std::string::npos);
}

TEST_F(CaptureTool, RefusedParametersShowTheFormAndCaptureNothing)
{
  test::TCaptureLog Log;
  // A prefix of 33 exceeds IPv4's 32 bits, and a network without a prefix is refused too. Values
  // other than 0, 1 and 2 choose no capture and show the plain form.
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"download=0&cidr=10.0.0.0/33", "Invalid CIDR subnet: 10.0.0.0\\/33"},
      {"download=1&cidr=%3Bid", "Invalid CIDR subnet: ;id"},
      {"download=2&cidr=10.0.0.0", "Invalid CIDR subnet: 10.0.0.0"},
      {"download=3", "Capture tool for LAN Interface"},
      {"download=-1", "Capture tool for LAN Interface"},
      {"download=%24(reboot)", "Capture tool for LAN Interface"},
  };
  for (const auto& [Query, Text] : Cases)
  {
    SCOPED_TRACE(Query);
    std::string Page;
    ASSERT_TRUE(Run("capture", "sourceobject=LANSETTINGS&" + Query, Page));
    EXPECT_NE(Page.find(Text), std::string::npos) << Page;
    // Gives a listener that was wrongly created the tick it needs to register; without it the
    // count would be 0 in either case.
    Core.Capturer->Maintain();
    EXPECT_EQ(Core.Capturer->ListenerCount(), 0);
  }
  EXPECT_FALSE(Log.Contains("[WEB] Capture of"));
  // Without a routing core the form says so.
  Access.Link(nullptr);
  std::string Page;
  ASSERT_TRUE(Run("capture", "sourceobject=LANSETTINGS&download=0", Page));
  EXPECT_NE(Page.find("the routing core is not running"), std::string::npos) << Page;
}

TEST_F(CaptureTool, LiveRowsWhileTheToolIsOpen)
{
  test::TCaptureLog Log;
  std::vector<std::string> Rows;
  const std::string Output =
      RunCapture("download=0&snaplen=3&cidr=192.168.1.0%2F24",
                 [&]
                 {
                   Core.Capture(IPv4Packet(1, test::ICMPEcho(8, "ping")));
                   // Outside the network: left out.
                   Core.Capture(IPv4Packet(1, test::ICMPEcho(8, "ping"), {10, 0, 0, 1}, {10, 0, 0, 2}));
                   Core.Capture(IPv4Packet(17, test::UDPDatagram("abcd")));
                   // Waits inside the callback, because the instance is destroyed as soon as it
                   // returns and the rows might not be pushed by then.
                   Rows = RowsOf(2);
                 });
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_NE(Rows[0].find("\"og\": [\"32\", \"0\", \"ICMP\", \"10.0.0.1\", \"\", \"192.168.1.2\""),
            std::string::npos)
      << Rows[0];
  EXPECT_NE(Rows[1].find("\"61 62 63\", \"abc\", \"1\""), std::string::npos) << Rows[1];
  // A live capture answers on the connection: the head, then nothing.
  EXPECT_EQ(Output.rfind("HTTP/1.1 200", 0), 0u) << Output;
  EXPECT_TRUE(Log.Contains("[WEB] Capture of LAN Interface started by alice"));
  EXPECT_TRUE(Log.Contains("[WEB] Capture of LAN Interface ended: the browser closed the tool (2 shown, 0 "
                           "written, 1 filtered, 0 unreadable, 0 lost)"));
}

TEST_F(CaptureTool, AClosedConnectionOrAStoppingServerEndsTheCapture)
{
  test::TCaptureLog Log;
  // No packet is captured, so the tool has to notice the close from the connection, not from a
  // failed row.
  RunCapture(
      "download=1", [] {}, true);
  EXPECT_TRUE(Log.Contains("[WEB] Capture of LAN Interface ended: the browser closed the tool (0 shown, 0 "
                           "written, 0 filtered, 0 unreadable, 0 lost)"));
}

TEST_F(CaptureTool, PcapDownloadWithWallClockTimes)
{
  const TBytes First = IPv4Packet(17, test::UDPDatagram("first"));
  const TBytes Second = IPv4Packet(6, test::TCPSegment(0x02, ""));
  const std::string Output = RunCapture("download=2",
                                        [&]
                                        {
                                          Core.Capture(First);
                                          F.Clock.Advance(1500);
                                          Core.Capture(Second);
                                          // Seeing both rows proves that both packets went through
                                          // the run before the instance ends.
                                          RowsOf(2);
                                        });
  const size_t Body = Output.find("\r\n\r\n");
  ASSERT_NE(Body, std::string::npos);
  const std::string Head = Output.substr(0, Body);
  EXPECT_NE(Head.find("application/vnd.tcpdump.pcap"), std::string::npos) << Head;
  EXPECT_NE(Head.find("_LAN_Interface_2026-12-16_080000.pcap\""), std::string::npos) << Head;
  // The length of a running capture is not known when the head is sent.
  EXPECT_EQ(Head.find("Content-Length"), std::string::npos) << Head;
  const std::string File = Output.substr(Body + 4);
  ASSERT_EQ(File.size(), 24 + 16 + First.size() + 16 + Second.size());
  EXPECT_EQ(File.substr(0, 24), PcapFileHeader());
  // Reads four bytes with the lowest first: 20 A1 07 00 gives 0x0007A120, or 500000. The cast to
  // uint8_t keeps bytes from 0x80 up from being extended with sign bits.
  const auto Word = [&File](size_t At)
  {
    return uint32_t(uint8_t(File[At])) | uint32_t(uint8_t(File[At + 1])) << 8 |
           uint32_t(uint8_t(File[At + 2])) << 16 | uint32_t(uint8_t(File[At + 3])) << 24;
  };
  // 2026-12-16 08:00:00 UTC, then 1.5 s later.
  const uint32_t Start = 1797408000u;
  // The first record follows the 24-byte file header: seconds at 24, microseconds at 28, stored
  // length at 32, original length at 36 and the packet from 40.
  EXPECT_EQ(Word(24), Start);
  EXPECT_EQ(Word(28), 0u);
  EXPECT_EQ(Word(32), First.size());
  EXPECT_EQ(File.substr(40, First.size()), std::string(First.begin(), First.end()));
  const size_t Next = 40 + First.size();
  EXPECT_EQ(Word(Next), Start + 1);
  // The clock moved 1500 ms between the packets: one whole second above, and the other 500 ms here
  // as microseconds.
  EXPECT_EQ(Word(Next + 4), 500000u);
  EXPECT_EQ(File.substr(Next + 16), std::string(Second.begin(), Second.end()));
}

} // namespace
} // namespace corvalin
