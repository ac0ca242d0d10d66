/*
 * Checks how the server name is read from a TLS ClientHello, first on bytes in memory and then on
 * a live socket. Small builders assemble a hello from the inside out with correct lengths, and the
 * cases bend single parts of it. The socket tests use a connected pair, where peeking must find
 * the name and still leave each byte, in order, for the next reader. The last test proves this
 * with a real OpenSSL client whose handshake follows the peek on the same socket.
 */
#include "httpserver/tlsservername.h"

#include "foundation/sbbsslserversocket.h"
#include "foundation/sslserverenvironment.h"
#include "foundation/tcpsocket.h"
#include "foundation/tlsversions.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/httpserver/clienthellos.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Two bytes, high byte first, as TLS writes its lengths: 400 becomes 01 90. Values above 65535
// lose their upper bits.
std::string Be16(size_t Value)
{
  return {static_cast<char>((Value >> 8) & 0xFF), static_cast<char>(Value & 0xFF)};
}

// Three bytes for the length of a handshake message: 300 becomes 00 01 2C.
std::string Be24(size_t Value)
{
  return static_cast<char>((Value >> 16) & 0xFF) + Be16(Value);
}

// One entry of the name list: a type byte, where 0 means host name, then the length and the name.
// The name "x" gives the four bytes 00 00 01 78.
std::string HostNameEntry(uint8_t Type, const std::string& Name)
{
  return static_cast<char>(Type) + Be16(Name.size()) + Name;
}

// Wraps the entries in two lengths, one for the list and one for the extension, behind extension
// type 0. For the entry of "x" the list length is 4, the extension length 6 and the whole
// extension 10 bytes.
std::string ServerNameExtension(const std::string& Entries)
{
  const std::string List = Be16(Entries.size()) + Entries;
  return Be16(0) + Be16(List.size()) + List;
}

// A ClientHello record whose every length is right unless a case bends it.
struct THelloParts
{
  // The record says 3.1 while the hello inside says 3.3, a usual pair for clients, so the two
  // versions have to be judged separately.
  std::string RecordVersion = "\x03\x01";
  std::string HelloVersion = "\x03\x03";
  std::string SessionID = std::string(32, 's');
  std::string CipherSuites = std::string("\x13\x01\xc0\x2f", 4);
  // Built by count because a literal "\0" would turn into an empty string.
  std::string Compression = std::string(1, '\0');
  // The extensions with their total length in front; empty for none.
  std::string Extensions = ServerNameExtension(HostNameEntry(0, "box.example.org"));
  // Set to false by rows that put their own, wrong total in front of the extensions.
  bool WithExtensionsLength = true;
};

// Each length is taken from the finished inner part, so a changed field still gives a consistent
// record. With the defaults the extensions take 26 bytes with their total, the body 101, the
// handshake 105 and the record 110.
std::string BuildHello(const THelloParts& Parts)
{
  std::string Body = Parts.HelloVersion + std::string(32, 'r');
  Body += static_cast<char>(Parts.SessionID.size()) + Parts.SessionID;
  Body += Be16(Parts.CipherSuites.size()) + Parts.CipherSuites;
  Body += static_cast<char>(Parts.Compression.size()) + Parts.Compression;
  // Empty extensions leave out the total as well, so the hello ends after the compression methods
  // instead of carrying a total of 0.
  if (!Parts.Extensions.empty())
    Body += (Parts.WithExtensionsLength ? Be16(Parts.Extensions.size()) : std::string()) + Parts.Extensions;
  const std::string Handshake = "\x01" + Be24(Body.size()) + Body;
  return "\x16" + Parts.RecordVersion + Be16(Handshake.size()) + Handshake;
}

TTLSPeekResult Parse(const std::string& Bytes)
{
  return ParseTLSServerName(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
}

TEST(TLSServerName, NamesOfRealClients)
{
  const struct
  {
    const char* Name;
    // A reference, so the table uses the shared hello itself without copying it.
    const std::string& Hello;
    TTLSPeekStatus Status;
    std::string ServerName;
  } Cases[] = {
      {"TLS 1.3 with a name", test::TLS13HelloAdmin, tpName, "admin.example.com"},
      {"TLS 1.2 with a name", test::TLS12HelloVpn, tpName, "vpn.example.net"},
      {"no server name", test::TLS13HelloNoName, tpNoName, ""},
  };
  for (const auto& Case : Cases)
  {
    const TTLSPeekResult Result = Parse(Case.Hello);
    EXPECT_EQ(Result.Status, Case.Status) << Case.Name;
    EXPECT_EQ(Result.ServerName, Case.ServerName) << Case.Name;
    // Any cut of the record asks for exactly the bytes still missing.
    for (size_t Cut = 0; Cut < Case.Hello.size(); ++Cut)
    {
      const TTLSPeekResult Partial = Parse(Case.Hello.substr(0, Cut));
      // Stops at the first cut that fails; going on would repeat the failure for nearly every byte
      // of the hello.
      ASSERT_EQ(Partial.Status, tpNeedMore) << Case.Name << " cut " << Cut;
      // Needed is a total counted from the start of the record. Before the header is complete no
      // length is known, so the header size is asked for; from then on it is the size of the whole
      // record.
      EXPECT_EQ(Partial.Needed, Cut < TLSRecordHeaderSize ? TLSRecordHeaderSize : Case.Hello.size());
    }
  }
}

TEST(TLSServerName, VersionsStructureAndLyingLengths)
{
  const std::string Good = "box.example.org";
  // The later rows each state a length larger than what holds it. An extension of 400 has 6 bytes
  // behind it, a list of 60 lies in an extension of 6, and a name of 90 has 2 bytes left in its
  // list. The parser has to compare each length with its container before using it.
  const struct
  {
    const char* Name;
    // Rows with a zero byte pass an explicit count to std::string, since a plain literal would be
    // cut at that byte.
    std::string Record;
    std::string ServerName; // empty: no name
  } Cases[] = {
      {"well formed", BuildHello({}), Good},
      {"record 3.0, hello 3.3", BuildHello({.RecordVersion = std::string("\x03\x00", 2)}), Good},
      {"hello 3.1", BuildHello({.HelloVersion = "\x03\x01"}), Good},
      {"hello 3.4", BuildHello({.HelloVersion = "\x03\x04"}), ""},
      {"hello 3.0", BuildHello({.HelloVersion = std::string("\x03\x00", 2)}), ""},
      {"DTLS record", BuildHello({.RecordVersion = "\xfe\xfd"}), ""},
      {"record 3.253", BuildHello({.RecordVersion = "\x03\xfd"}), ""},
      {"no session id", BuildHello({.SessionID = ""}), Good},
      {"no extensions", BuildHello({.Extensions = ""}), ""},
      {"second entry is the host name",
       BuildHello({.Extensions =
                       ServerNameExtension(HostNameEntry(7, "other") + HostNameEntry(0, "second.example"))}),
       "second.example"},
      {"other extensions first",
       BuildHello({.Extensions = Be16(10) + Be16(4) + std::string("\x00\x02\x00\x17", 4) +
                                 ServerNameExtension(HostNameEntry(0, "late.example"))}),
       "late.example"},
      {"empty host name", BuildHello({.Extensions = ServerNameExtension(HostNameEntry(0, ""))}), ""},
      {"host name with a space", BuildHello({.Extensions = ServerNameExtension(HostNameEntry(0, "a b"))}),
       ""},
      {"host name with a control byte",
       BuildHello({.Extensions = ServerNameExtension(HostNameEntry(0, std::string("a\0b", 3)))}), ""},
      {"host name of 256",
       BuildHello({.Extensions = ServerNameExtension(HostNameEntry(0, std::string(256, 'h')))}), ""},
      {"odd cipher suites", BuildHello({.CipherSuites = std::string(3, 'c')}), ""},
      {"extensions total passes the hello",
       BuildHello({.Extensions = Be16(200) + std::string(2, '\0'), .WithExtensionsLength = false}), ""},
      {"one byte of extensions",
       BuildHello({.Extensions = std::string(1, '\0'), .WithExtensionsLength = false}), ""},
      {"extension passes the block",
       BuildHello({.Extensions = Be16(0) + Be16(400) + Be16(3) + HostNameEntry(0, "x")}), ""},
      {"name list passes the extension",
       BuildHello({.Extensions = Be16(0) + Be16(6) + Be16(60) + HostNameEntry(0, "x")}), ""},
      {"name passes the list",
       BuildHello({.Extensions = Be16(0) + Be16(7) + Be16(5) + std::string(1, '\0') + Be16(90) + "ab"}), ""},
  };
  for (const auto& Case : Cases)
  {
    const TTLSPeekResult Result = Parse(Case.Record);
    // A malformed hello has to end in tpNoName and not in tpNeedMore, which would keep a caller
    // waiting for bytes that cannot help.
    EXPECT_EQ(Result.Status, Case.ServerName.empty() ? tpNoName : tpName) << Case.Name;
    EXPECT_EQ(Result.ServerName, Case.ServerName) << Case.Name;
  }
}

TEST(TLSServerName, RecordAndHandshakeHeadersThatDoNotFit)
{
  std::string Hello = BuildHello({});
  // Changes one byte of a good hello. Offset 0 is the record type, 3 and 4 the record length, 5
  // the handshake type, 6 to 8 the handshake length and 9 the start of the body. The session id
  // length is at 5 + 4 + 34 = 43, after the version and the 32 random bytes.
  const auto Bent = [&Hello](size_t Offset, char Value)
  {
    std::string Copy = Hello;
    Copy[Offset] = Value;
    return Copy;
  };
  // Raising byte 7 adds 256 to the handshake length, so 101 becomes 357 in a record of 105. A
  // session id of 127 would pass the body of 101. The short hello has consistent lengths, 8 and 4,
  // but ends two bytes into the random field.
  const struct
  {
    const char* Name;
    std::string Record;
  } Cases[] = {
      {"application data record", Bent(0, '\x17')},
      {"SSL 2 hello", std::string("\x80\x2e\x01\x03\x01", 5) + std::string(0x2e, 'x')},
      {"server hello", Bent(5, '\x02')},
      // A handshake longer than its record is a hello spread over records.
      {"handshake passes the record", Bent(7, static_cast<char>(Hello[7] + 1))},
      {"record of 0", std::string("\x16\x03\x01\x00\x00", 5)},
      {"session id passes the hello", Bent(5 + 4 + 34, '\x7f')},
      {"short hello", std::string("\x16\x03\x01\x00\x08\x01\x00\x00\x04\x03\x03\x00\x00", 13)},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(Parse(Case.Record).Status, tpNoName) << Case.Name;
  // A record length beyond the buffer is refused from its header alone.
  EXPECT_EQ(Parse(std::string("\x16\x03\x01\xff\xff", 5)).Status, tpNoName);
  // 65531 bytes and the 5 of the header make 65536, which just fills the buffer, so this record is
  // still waited for. The one above would need 65540.
  EXPECT_EQ(Parse(std::string("\x16\x03\x01\xff\xfb", 5)).Needed, TLSPeekBufferSize);
}

// The socket the peek reads, non-blocking as the connection thread has it,
// and the client's end.
struct TPeekPair
{
  TPeekPair()
  {
    // A local socket pair is a connected stream without a port or a listener, so each test has its
    // own.
    int Pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
    Server = std::make_unique<TTCPSocket>(Pair[0]);
    Server->SetNonBlocking();
    Client = Pair[1];
  }
  ~TPeekPair() { ::close(Client); }
  void Send(const std::string& Bytes) const
  {
    // MSG_NOSIGNAL turns a closed peer into a failed check instead of a signal that ends the
    // process. The comparison also catches a send that was taken in part.
    EXPECT_EQ(::send(Client, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
  }
  // What the TLS engine would read next: pushed-back bytes, then the socket.
  std::string ReadAll() const
  {
    std::string Out;
    char Buffer[4096];
    for (;;)
    {
      // Pushed-back bytes lie in the socket object, where poll cannot see them. Polling while some
      // remain could time out and return without them.
      if (Server->PushBackCount() == 0)
      {
        pollfd Poll{Server->Handle(), POLLIN, 0};
        // Silence for 100 ms counts as the end of the data, since the client's end usually stays
        // open.
        if (::poll(&Poll, 1, 100) <= 0)
          return Out;
      }
      const int32_t Count = Server->BufferedRecv(Buffer, sizeof(Buffer));
      if (Count <= 0)
        return Out;
      Out.append(Buffer, static_cast<size_t>(Count));
    }
  }

  std::unique_ptr<TTCPSocket> Server;
  int Client = -1;
};

TEST(PeekTLSServerName, FindsTheNameAndLeavesTheStreamAsItWas)
{
  TPeekPair Pair;
  const std::string& Hello = test::TLS13HelloAdmin;
  // The hello arrives in two pieces, and the client's next bytes behind it.
  std::thread Client(
      [&Pair, &Hello]()
      {
        // The first piece holds the record header but not the whole record, and the pause lets the
        // peek meet that state and wait for more.
        Pair.Send(Hello.substr(0, 100));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Sent in one call, so the extra bytes can already be waiting when the peek completes the
        // record.
        Pair.Send(Hello.substr(100) + "NEXT");
      });
  std::string Name;
  // Must not be an ASSERT: returning here would destroy a thread that has not been joined, and
  // that ends the program.
  EXPECT_TRUE(PeekTLSServerName(*Pair.Server, Name));
  Client.join();
  EXPECT_EQ(Name, "admin.example.com");
  EXPECT_EQ(Pair.ReadAll(), Hello + "NEXT");
}

TEST(PeekTLSServerName, NoNameStillPushesEverythingBack)
{
  const struct
  {
    const char* Name;
    std::string Sent;
  } Cases[] = {
      {"no server name", test::TLS13HelloNoName},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a VPN channel greeting", "VERSION 5\r\n"},
  };
  for (const auto& Case : Cases)
  {
    TPeekPair Pair;
    Pair.Send(Case.Sent);
    // A leftover value shows that the name is cleared when none is found, so a caller that reuses
    // the string does not keep an old one.
    std::string Name = "stale";
    EXPECT_FALSE(PeekTLSServerName(*Pair.Server, Name, TClockSource::Real(), 200)) << Case.Name;
    EXPECT_EQ(Name, "") << Case.Name;
    EXPECT_EQ(Pair.ReadAll(), Case.Sent) << Case.Name;
  }
}

TEST(PeekTLSServerName, AClientThatStopsGivesNoNameAfterTheBound)
{
  TPeekPair Pair;
  // Three bytes are less than a record header, so the peek cannot even learn the length before its
  // time runs out.
  Pair.Send(test::TLS12HelloVpn.substr(0, 3));
  std::string Name;
  EXPECT_FALSE(PeekTLSServerName(*Pair.Server, Name, TClockSource::Real(), 200));
  EXPECT_EQ(Pair.ReadAll(), test::TLS12HelloVpn.substr(0, 3));
  // The same for a client that ends its side after a part of the record.
  TPeekPair Ended;
  Ended.Send(test::TLS12HelloVpn.substr(0, 60));
  ::shutdown(Ended.Client, SHUT_WR);
  // The client has shut its sending side, so no more can come, whatever the longer bound of 5000
  // would allow.
  EXPECT_FALSE(PeekTLSServerName(*Ended.Server, Name, TClockSource::Real(), 5000));
  // The 60 bytes read before the end have to be back in the socket object even though no name was
  // found.
  EXPECT_EQ(Ended.Server->PushBackCount(), 60);
}

TEST(PeekTLSServerName, BytesAlreadyPushedBackKeepTheirPlace)
{
  TPeekPair Pair;
  const std::string& Hello = test::TLS12HelloVpn;
  // The socket holds the start of the hello and more than the peek needs.
  Pair.Server->Unread(Hello.data(), 20);
  // A second Unread goes behind the first, so the pushed-back bytes read as the hello followed by
  // TAIL, while WIRE waits in the socket itself.
  Pair.Server->Unread(Hello.data() + 20, static_cast<int32_t>(Hello.size() - 20));
  Pair.Server->Unread("TAIL", 4);
  Pair.Send("WIRE");
  std::string Name;
  EXPECT_TRUE(PeekTLSServerName(*Pair.Server, Name, TClockSource::Real(), 200));
  EXPECT_EQ(Name, "vpn.example.net");
  // The order is the point: a peek that put the hello back behind the bytes it had not taken would
  // yield TAIL first.
  EXPECT_EQ(Pair.ReadAll(), Hello + "TAIL" + "WIRE");
}

TEST(PeekTLSServerName, TheHandshakeThatFollowsSucceedsOnTheSameSocket)
{
  LoadTLSDHParameters();
  test::TTestCertificates Certificates;
  TElMemoryCertStorage Storage;
  Certificates.LoadInto(Storage, "server");
  test::TLoopbackListener Listener;
  // Lives across both handshakes, so the check at the end covers errors logged by either of them.
  test::TCaptureLog Capture;
  const struct
  {
    std::vector<std::string> Options;
    std::string Name;
  } Cases[] = {
      {{"-tls1_2", "-servername", "admin.example.com"}, "admin.example.com"},
      {{"-tls1_2", "-noservername"}, ""},
  };
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // The listener is already open, so the client may connect before Accept is called and waits in
    // the queue until then.
    auto Client = test::StartOpenSSLClient(Listener.Port(), Case.Options);
    const int Descriptor = Listener.Accept();
    ASSERT_GT(Descriptor, 0);
    test::LimitBlocking(Descriptor);
    TSBBSSLServerSocket Socket(Descriptor, TLSVersionTLS12, &Storage, nullptr, false);
    std::string Name;
    EXPECT_EQ(PeekTLSServerName(Socket, Name), !Case.Name.empty());
    EXPECT_EQ(Name, Case.Name);
    // The engine reads the hello a second time, from the pushed-back bytes; one lost or reordered
    // byte would make this fail. The client's own output is added to explain a failure.
    ASSERT_TRUE(Socket.OpenServerSession()) << Client->DrainOutput(1000);
    Client->Write("ping\n");
    // A line sent through the finished session shows that the data after the handshake is in step
    // as well.
    EXPECT_EQ(test::ReadUntil(Socket, "\n"), "ping\n");
    Socket.Close();
  }
  EXPECT_TRUE(test::ErrorMessages(Capture).empty()) << ::testing::PrintToString(Capture.Messages());
}

} // namespace
} // namespace corvalin
