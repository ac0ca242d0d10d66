/*
 * Checks the LAN discovery protocol from the bytes up: the functions that build and parse its
 * datagrams, the responder that decides on an answer, and the thread that serves it over UDP. Head
 * and ConfigRequest assemble raw requests by hand, so the parsers are not tested against builders
 * of their own. TFakeAppliance stands in for the router and records what a request changed. The
 * responder tests pass the time in as a number and need no waiting; only the last test uses real
 * sockets and the real clock.
 */
#include "appliance/discovery.h"
#include "appliance/tunnelconfiginit.h"

#include "foundation/ipaddress.h"
#include "foundation/monotonicclock.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{
namespace
{

// Seventeen characters, the full width of the serial field, so it travels without padding. The
// near-miss cases change only its last character.
const std::string Serial = "AB-12345-CD-67890";

// Eight bytes of magic, then version and type: ten bytes in all. With type 0 this is already a
// complete scan request; a configuration request continues after it.
std::vector<uint8_t> Head(uint8_t Version, uint8_t Type)
{
  std::vector<uint8_t> Bytes = {'C', 'O', 'R', 'V', 'A', 'L', 'I', 'N', Version, Type};
  return Bytes;
}

// Builds 10 bytes of head, 17 of serial and twice 4 of address, 35 in total. The version is a
// parameter so that a request can be wrong in that byte alone.
std::vector<uint8_t> ConfigRequest(const std::string& To, const char* Address, const char* Netmask,
                                   uint8_t Version = 4)
{
  std::vector<uint8_t> Bytes = Head(Version, dtConfigRequest);
  // A longer serial is cut and a shorter one filled with zero bytes, so the datagram keeps its
  // length and a refusal must come from comparing the serial.
  std::string Field = To.substr(0, DiscoverySerialSize);
  Field.resize(DiscoverySerialSize, '\0');
  Bytes.insert(Bytes.end(), Field.begin(), Field.end());
  for (const char* Text : {Address, Netmask})
  {
    const uint32_t Value = StrToIPv4Value(Text);
    const auto* Raw = reinterpret_cast<const uint8_t*>(&Value);
    Bytes.insert(Bytes.end(), Raw, Raw + 4);
  }
  return Bytes;
}

TEST(Discovery, ScanRequestsAreExactlyTenBytesOfVersionFourOrLess)
{
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Bytes;
    bool Scan;
  };
  // Each variant is one step away from a valid scan: one byte more, one byte less, or the last
  // letter of the magic changed.
  std::vector<uint8_t> Long = Head(4, 0);
  Long.push_back(0);
  std::vector<uint8_t> Foreign = Head(4, 0);
  Foreign[7] = 'M';
  std::vector<uint8_t> Short = Head(4, 0);
  Short.pop_back();
  const TCase Cases[] = {
      {"version 4", Head(4, 0), true}, {"version 0", Head(0, 0), true}, {"version 5", Head(5, 0), false},
      {"11 bytes", Long, false},       {"wrong magic", Foreign, false}, {"type 2", Head(4, 2), false},
      {"9 bytes", Short, false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(IsScanRequest(Case.Bytes.data(), Case.Bytes.size()), Case.Scan) << Case.Name;
  // The length is right here, so only a check of the pointer itself can refuse this before the
  // bytes are read.
  EXPECT_FALSE(IsScanRequest(nullptr, 10));
}

TEST(Discovery, StatusDatagramLayout)
{
  // Six characters more than the name field holds, to show the cut.
  const std::string LongName(70, 'n');
  const TStatusDatagram Datagram = BuildStatusDatagram(
      BuildDiscoverySerial(Serial), StrToIPv4Value("192.168.1.1"), rcUnconfigured, LongName);
  // 10 bytes of head, 1 of status, 17 of serial, 4 of address, 1 of name length and 64 of name
  // make 97. The fixed offsets below rely on this size, hence the assertion that ends the test.
  ASSERT_EQ(Datagram.size(), 97u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Datagram.data()), 8), "CORVALIN");
  EXPECT_EQ(Datagram[8], 4);
  EXPECT_EQ(Datagram[9], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&Datagram[11]), 17), Serial);
  EXPECT_EQ((std::vector<uint8_t>(&Datagram[28], &Datagram[32])), (std::vector<uint8_t>{192, 168, 1, 1}));
  EXPECT_EQ(Datagram[32], 64) << "the name is cut to 64";
  TStatusFields Fields;
  ASSERT_TRUE(ParseStatusDatagram(Datagram.data(), Datagram.size(), Fields));
  EXPECT_EQ(Fields.RouterName, LongName.substr(0, 64));
  EXPECT_EQ(Fields.Serial, Serial);

  struct TCase
  {
    TRouterConfigurationStatus Status;
    uint8_t Code;
  };
  // The value 7 is outside the enumeration and must be sent as 1, the code of a locked router, so
  // an unknown status is never reported as unconfigured.
  for (const TCase& Case : {TCase{rcUnconfigured, 0}, TCase{rcConfiguredLocked, 1},
                            TCase{rcConfiguredUnlocked, 2}, TCase{TRouterConfigurationStatus(7), 1}})
    EXPECT_EQ(BuildStatusDatagram(BuildDiscoverySerial(Serial), 0, Case.Status, "")[10], Case.Code);
}

TEST(Discovery, ConfigRequestsMustNameOurSerialExactly)
{
  const TDiscoverySerial Own = BuildDiscoverySerial(Serial);
  // A serial that does not fit the 17-character form is replaced as a whole by the placeholder; it
  // is not padded.
  const TDiscoverySerial Placeholder = BuildDiscoverySerial("short-serial");
  EXPECT_EQ(std::string(Placeholder.begin(), Placeholder.end()), "XX-XXXXX-XX-XXXXX");
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const TDiscoverySerial& Own;
    bool Accepted;
  };
  std::vector<uint8_t> Long = ConfigRequest(Serial, "192.168.1.1", "255.255.255.0");
  Long.push_back(0);
  // The table holds references to Own and Placeholder, which must outlive it. "AB-12345" arrives
  // with nine zero bytes behind it: the length is right and the first eight characters match, yet
  // it is refused, so a common beginning is not enough.
  const TCase Cases[] = {
      {"ours", ConfigRequest(Serial, "192.168.1.1", "255.255.255.0"), Own, true},
      {"17th character differs", ConfigRequest("AB-12345-CD-67891", "192.168.1.1", "255.255.255.0"), Own,
       false},
      {"version 5", ConfigRequest(Serial, "192.168.1.1", "255.255.255.0", 5), Own, false},
      {"36 bytes", Long, Own, false},
      {"placeholder", ConfigRequest("XX-XXXXX-XX-XXXXX", "10.0.0.1", "255.0.0.0"), Placeholder, true},
      {"shorter serial", ConfigRequest("AB-12345", "10.0.0.1", "255.0.0.0"), Own, false},
  };
  for (const TCase& Case : Cases)
  {
    uint32_t Address = 0, Netmask = 0;
    EXPECT_EQ(ParseConfigRequest(Case.Bytes.data(), Case.Bytes.size(), Case.Own, Address, Netmask),
              Case.Accepted)
        << Case.Name;
  }
  // The loop above looks only at the verdict; this part checks that the address and the netmask
  // come out in the right order.
  uint32_t Address = 0, Netmask = 0;
  const auto Ours = ConfigRequest(Serial, "192.168.1.1", "255.255.255.0");
  ASSERT_TRUE(ParseConfigRequest(Ours.data(), Ours.size(), Own, Address, Netmask));
  EXPECT_EQ(IPv4ToStr(Address), "192.168.1.1");
  EXPECT_EQ(IPv4ToStr(Netmask), "255.255.255.0");

  // The false passed here comes back from ParseConfigReply as 0, a refusal; an accepted request
  // yields 1. Byte 9 is the type, and 4 marks a configuration reply.
  const TConfigReply Reply = BuildConfigReply(Own, false);
  std::string Back;
  EXPECT_EQ(Reply[9], 4);
  EXPECT_EQ(ParseConfigReply(Reply.data(), Reply.size(), Back), 0);
  EXPECT_EQ(Back, Serial);
}

TEST(Discovery, UsableLANAddresses)
{
  struct TCase
  {
    const char* Address;
    const char* Netmask;
    bool Usable;
  };
  const TCase Cases[] = {
      {"192.168.1.1", "255.255.255.0", true},  {"10.1.2.3", "255.0.0.0", true},
      {"192.168.1.0", "255.255.255.0", false}, {"192.168.1.255", "255.255.255.0", false},
      {"192.168.1.1", "255.0.255.0", false},   {"192.168.1.1", "255.255.255.255", false},
      {"192.168.1.1", "0.0.0.0", false},       {"127.0.0.1", "255.0.0.0", false},
      {"224.0.0.1", "255.255.255.0", false},   {"169.254.3.4", "255.255.0.0", false},
      {"0.0.0.5", "255.255.255.0", false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(IsUsableLANAddress(StrToIPv4Value(Case.Address), StrToIPv4Value(Case.Netmask)), Case.Usable)
        << Case.Address << "/" << Case.Netmask;
}

// The links capture this object by pointer, so it must outlive the responder or thread that uses
// them. Applied is atomic because the thread raises it while the test polls it; Configured is a
// plain vector, which the threaded test reads only after it has seen Applied at 1.
struct TFakeAppliance
{
  TRouterConfigurationStatus Status = rcUnconfigured;
  std::vector<std::pair<std::string, std::string>> Configured;
  std::atomic<int32_t> Applied{0};

  TLANSetupLinks Links()
  {
    TLANSetupLinks Out;
    Out.DeviceSerial = Serial;
    Out.Status = [this] { return Status; };
    Out.LANAddress = [] { return StrToIPv4Value("10.9.8.7"); };
    Out.RouterName = [] { return std::string("branch 7"); };
    Out.Configure = [this](uint32_t A, uint32_t M) { Configured.emplace_back(IPv4ToStr(A), IPv4ToStr(M)); };
    Out.ApplyAndSave = [this] { ++Applied; };
    return Out;
  }
};

TEST(LANSetupResponder, AnswersByStatusAndChangesOnlyAnUnconfiguredRouter)
{
  TCaptureLog Log;
  struct TCase
  {
    const char* Name;
    TRouterConfigurationStatus Status;
    std::vector<uint8_t> Request;
    TLANSetupResponder::TOutcome Outcome;
    bool Configured;
  };
  // The all-zero address and netmask are accepted and reach Configure like a real pair, but only
  // while the router is unconfigured; the unlocked case sends the same pair and is refused. A
  // wrong serial is the one case that gets no reply at all.
  const TCase Cases[] = {
      {"unconfigured", rcUnconfigured, ConfigRequest(Serial, "192.168.1.1", "255.255.255.0"),
       TLANSetupResponder::soAccepted, true},
      {"clear address", rcUnconfigured, ConfigRequest(Serial, "0.0.0.0", "0.0.0.0"),
       TLANSetupResponder::soAccepted, true},
      {"broadcast address", rcUnconfigured, ConfigRequest(Serial, "192.168.1.255", "255.255.255.0"),
       TLANSetupResponder::soRefused, false},
      {"locked", rcConfiguredLocked, ConfigRequest(Serial, "192.168.1.1", "255.255.255.0"),
       TLANSetupResponder::soRefused, false},
      {"unlocked", rcConfiguredUnlocked, ConfigRequest(Serial, "0.0.0.0", "0.0.0.0"),
       TLANSetupResponder::soRefused, false},
      {"another serial", rcUnconfigured, ConfigRequest("AB-12345-CD-67891", "192.168.1.1", "255.255.255.0"),
       TLANSetupResponder::soIgnored, false},
  };
  for (const TCase& Case : Cases)
  {
    // A new appliance and responder for each case, so neither recorded settings nor used-up reply
    // limits carry over to the next one.
    TFakeAppliance Appliance;
    Appliance.Status = Case.Status;
    TLANSetupResponder Responder(Appliance.Links());
    std::vector<uint8_t> Reply;
    EXPECT_EQ(
        Responder.Handle(Case.Request.data(), Case.Request.size(), StrToIPv4Value("10.0.0.9"), 0, Reply),
        Case.Outcome)
        << Case.Name;
    EXPECT_EQ(!Appliance.Configured.empty(), Case.Configured) << Case.Name;
    // Refused and ignored differ on the wire: a refusal is a reply with code 0, while an ignored
    // request leaves the reply empty.
    if (Case.Outcome == TLANSetupResponder::soIgnored)
    {
      EXPECT_TRUE(Reply.empty()) << Case.Name;
    }
    else
    {
      std::string Back;
      EXPECT_EQ(ParseConfigReply(Reply.data(), Reply.size(), Back),
                Case.Outcome == TLANSetupResponder::soAccepted ? 1 : 0)
          << Case.Name;
    }
  }
  EXPECT_TRUE(Log.Contains("Router is locked, not accepting settings"));
  EXPECT_TRUE(Log.Contains("Got configuration request from 10.0.0.9 IP:192.168.1.1 Netmask:255.255.255.0"));
}

TEST(LANSetupResponder, RepliesAreLimitedPerSourceAndInTotal)
{
  TCaptureLog Log;
  TFakeAppliance Appliance;
  TLANSetupResponder Responder(Appliance.Links());
  const std::vector<uint8_t> Scan = Head(4, 0);
  std::vector<uint8_t> Reply;
  // Sends the same scan the given number of times from one source at one moment and counts the
  // status answers. Time moves only through Now, so the windows below are exact.
  auto Answered = [&](uint32_t Source, int64_t Now, int32_t Scans)
  {
    int32_t Count = 0;
    for (int32_t I = 0; I < Scans; ++I)
      Count += Responder.Handle(Scan.data(), Scan.size(), Source, Now, Reply) == TLANSetupResponder::soStatus;
    return Count;
  };
  // Ten thousand scans at time 0 use up this source's share of the window. At 500 the window is
  // still the same, yet another source is answered; at 1000 a new window has begun and the flooder
  // gets an answer again.
  const uint32_t Flooder = StrToIPv4Value("10.0.0.66");
  EXPECT_EQ(Answered(Flooder, 0, 10000), TLANSetupResponder::MaxRepliesPerSource);
  EXPECT_EQ(Answered(StrToIPv4Value("10.0.0.2"), 500, 1), 1) << "another source still gets its answer";
  EXPECT_EQ(Answered(Flooder, 1000, 1), 1) << "a new window";
  // Many sources: the total stays bounded.
  int32_t Total = 0;
  for (uint32_t Host = 1; Host < 2000; ++Host)
    Total += Answered(htonl((10u << 24) | Host), 2000, 1);
  EXPECT_EQ(Total, TLANSetupResponder::MaxRepliesPerWindow);

  TStatusFields Fields;
  // Time 9000 lies well past the window that was just exhausted, so this scan is answered and the
  // reply can be examined.
  Responder.Handle(Scan.data(), Scan.size(), Flooder, 9000, Reply);
  ASSERT_TRUE(ParseStatusDatagram(Reply.data(), Reply.size(), Fields));
  EXPECT_EQ(Fields.StatusCode, 0);
  EXPECT_EQ(IPv4ToStr(Fields.LANAddress), "10.9.8.7");
  EXPECT_EQ(Fields.RouterName, "branch 7");
  EXPECT_TRUE(Log.Contains("Got scan request from 10.0.0.66, reporting router status: Unconfigured"));
}

// A free UDP port on loopback (bound, then released).
uint16_t FreePort()
{
  // The port in the address is left at 0, which makes the kernel choose a free one; getsockname
  // then tells which it was.
  const int S = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(S, reinterpret_cast<sockaddr*>(&A), sizeof(A));
  socklen_t L = sizeof(A);
  getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  close(S);
  return ntohs(A.sin_port);
}

TEST(TunnelConfigInitThread, ServesScansAndOneConfigurationOverLoopback)
{
  TCaptureLog Log;
  TFakeAppliance Appliance;
  TLANSetupSockets Sockets;
  Sockets.Port = FreePort();
  Sockets.ReplyPort = FreePort();
  Sockets.BroadcastAddress = "127.0.0.1";
  Sockets.SourceInterface = "lo";
  Sockets.LANInterface.clear();

  // The client sends from ReplyPort and listens on it too. It is bound before the thread starts,
  // so no reply can come before there is a socket to take it.
  const int Client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in Mine{};
  Mine.sin_family = AF_INET;
  Mine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Mine.sin_port = htons(Sockets.ReplyPort);
  ASSERT_EQ(bind(Client, reinterpret_cast<sockaddr*>(&Mine), sizeof(Mine)), 0);
  // A missing reply makes recv fail after three seconds, so the test fails and does not hang.
  timeval Wait{3, 0};
  setsockopt(Client, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof(Wait));
  sockaddr_in Appl = Mine;
  Appl.sin_port = htons(Sockets.Port);

  TTunnelConfigInitThread Thread(Appliance.Links(), TClockSource::Real(), Sockets);
  Thread.Start();
  // Waits up to 3 seconds (300 times 10 ms) for the listener to announce itself. UDP does not keep
  // datagrams for a port that nobody has bound, so sending earlier could lose them.
  ASSERT_TRUE(
      [&]
      {
        for (int I = 0; I < 300 && !Log.Contains("Binding configuration listener to 127.0.0.1"); ++I)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Log.Contains("Binding configuration listener to 127.0.0.1");
      }());
  auto Send = [&](const std::vector<uint8_t>& Bytes)
  { sendto(Client, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr*>(&Appl), sizeof(Appl)); };
  uint8_t Buffer[1024];

  // Hostile datagrams first: a long one that starts like a scan, garbage.
  std::vector<uint8_t> Huge(65000, 0);
  // The first ten bytes are a valid scan and the other 64990 are zeros. A receiver that judged
  // only the part fitting its buffer could take this for a real scan.
  std::memcpy(Huge.data(), Head(4, 0).data(), 10);
  Send(Huge);
  Send({1, 2, 3});
  Send(Head(4, 0));
  // An answer to one of the bad datagrams would also be 97 bytes long, but it would leave a second
  // status datagram queued, and the next recv would then return that in place of the configuration
  // reply.
  ssize_t Got = recv(Client, Buffer, sizeof(Buffer), 0);
  ASSERT_EQ(Got, 97) << "only the real scan is answered";

  Send(ConfigRequest(Serial, "192.168.7.1", "255.255.255.0"));
  Got = recv(Client, Buffer, sizeof(Buffer), 0);
  std::string Back;
  // recv returns -1 on a timeout. Raising that to 0 gives the parser an empty datagram; cast
  // directly to size_t it would become a huge length.
  ASSERT_EQ(ParseConfigReply(Buffer, size_t(std::max<ssize_t>(Got, 0)), Back), 1);
  for (int I = 0; I < 300 && Appliance.Applied == 0; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Appliance.Applied, 1) << "applied and saved about a second after the reply";
  ASSERT_EQ(Appliance.Configured.size(), 1u);
  EXPECT_EQ(Appliance.Configured[0],
            std::make_pair(std::string("192.168.7.1"), std::string("255.255.255.0")));
  // The thread calls into Appliance through its links, so it has to be finished before the locals
  // go away.
  Thread.Terminate();
  Thread.WaitFor();
  close(Client);
}

} // namespace
} // namespace corvalin::test
