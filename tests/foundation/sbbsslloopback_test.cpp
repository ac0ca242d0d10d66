// The TLS client socket against the TLS server socket, both ours, on loopback.
#include "foundation/corvalinsecureengines.h"
#include "foundation/hmacsha1.h"
#include "foundation/sbbsslclientsocket.h"
#include "foundation/sbbsslserversocket.h"
#include "foundation/sslserverenvironment.h"
#include "foundation/tlssessionpool.h"
#include "foundation/tlsversions.h"
#include "foundation/x509certificate.h"
#include "tests/foundation/tlstestpeer.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <future>

namespace corvalin::test
{

namespace
{

// Time stands still until a test moves Now, so a session lifetime can be crossed without waiting.
class TFakeClock : public TClockSource
{
public:
  int64_t Milliseconds() const override { return Now; }
  int64_t Now = 1000;
};

// Says yes to every certificate the client is shown, so a handshake in these tests never turns on
// trust in the test certificate.
TSSLValidationCallback AcceptAll()
{
  return [](TElSSLEngine&, const TElX509Certificate&, bool& Validate) { Validate = true; };
}

// A test calls Pair() to connect the two sockets, then Handshake(), then moves data. CloseBoth()
// followed by another Pair() gives a second connection with the same client object, which is how
// the resumption tests work.
class SBBSSLLoopbackTest : public ::testing::Test
{
protected:
  SBBSSLLoopbackTest()
  {
    LoadTLSDHParameters();
    Certificates.LoadInto(Storage, "server");
  }

  // Connects a client socket and accepts its server socket; the handshake is
  // left to Handshake().
  void Pair(uint8_t Versions = TLSVersionTLS12, bool Soft = false, std::string_view ServerName = {},
            TElSessionPool* Pool = nullptr, std::unique_ptr<TElSSLServer> ServerEngine = nullptr)
  {
    // Connecting before accepting on one thread works because the kernel completes the connection
    // in the listener's queue.
    int ClientDescriptor = ConnectLoopback(Listener.Port());
    int ServerDescriptor = Listener.Accept();
    // A fatal assertion needs a function that returns void and leaves only that function, so
    // Pair() reports failure through the test result and not to its caller.
    ASSERT_GT(ServerDescriptor, 0);
    LimitBlocking(ServerDescriptor);
    // The server socket is new on each call, while the store and the pool passed to it belong to
    // the fixture.
    Server = std::make_unique<TSBBSSLServerSocket>(ServerDescriptor, Versions, &Storage, Pool, false,
                                                   std::move(ServerEngine));
    // An existing client is kept, so that the session it remembers can be offered again. That
    // branch does not use ServerName: a test that wants another name, or a client without a past,
    // resets Client first.
    if (!Client)
      Client =
          CreateSSLClientSocket(ClientDescriptor, Versions, Soft, nullptr, AcceptAll(), ServerName, nullptr);
    else
    {
      Client->Reinit(ClientDescriptor, 65536);
      Client->ConfigureTLS(Versions, Soft);
    }
  }

  // Both sides at once: the server on a thread, the client here.
  bool Handshake(bool Resume = false)
  {
    // The two sides answer each other's messages, so on a single thread the first one to open
    // would wait for a peer that never runs.
    auto ServerSide = std::async(std::launch::async, [this] { return Server->OpenServerSession(); });
    bool ClientOpen = Client->OpenSession(Resume);
    // The server's result is fetched first, so its thread has finished even when the client
    // failed.
    return ServerSide.get() && ClientOpen;
  }

  // On a thread of its own: what the client decrypts until Size bytes came
  // or it failed.
  std::future<std::string> ReadOnClient(size_t Size)
  {
    // The thread uses Client through this. The future from std::async waits in its destructor, so
    // it must go out of scope before Client is reset.
    return std::async(std::launch::async,
                      [this, Size]
                      {
                        std::string Got;
                        char Buffer[65536];
                        while (Got.size() < Size && !Client->HasError())
                        {
                          // A result of zero or less adds nothing and the loop tries again; only
                          // the full size or an error on the socket ends it.
                          const int32_t N = Client->Recv(Buffer, sizeof Buffer);
                          if (N > 0)
                            Got.append(Buffer, static_cast<size_t>(N));
                        }
                        return Got;
                      });
  }

  // The client closes first. The server then reads for a marker that no test sends, so whatever
  // comes back would be data the test had left unread.
  void CloseBoth()
  {
    Client->Close();
    std::string Rest = ReadUntil(*Server, "never");
    EXPECT_EQ(Rest, "");
    Server->Close();
  }

  TTestCertificates Certificates;
  TElMemoryCertStorage Storage;
  TLoopbackListener Listener;
  // Before the sockets: the pool must outlive the engines that use it.
  TFakeClock Clock;
  // Built from Clock, so Clock has to be declared, and thus constructed, before it.
  TElSessionPool Pool{Clock};
  std::unique_ptr<TSBBSSLServerSocket> Server;
  std::unique_ptr<TSBBSSLClientSocket> Client;
  TCaptureLog Capture;
};

TEST_F(SBBSSLLoopbackTest, ServerSeesTheRequestedNameOrNone)
{
  for (std::string_view Name : {"alt.test", ""})
  {
    SCOPED_TRACE(std::string(Name));
    // Without this the second round would reuse the first client, and with it the name "alt.test".
    Client.reset();
    Pair(TLSVersionTLS12, false, Name);
    ASSERT_TRUE(Handshake());
    EXPECT_EQ(Server->ServerEngine()->RequestedServerName(), Name);
  }
}

TEST_F(SBBSSLLoopbackTest, InfoTextAndZeroByteReads)
{
  Pair();
  // Before the handshake nothing has been negotiated and the text is empty.
  EXPECT_EQ(Client->GetSSLConnectionInfoText(), "");
  EXPECT_EQ(Server->GetSSLConnectionInfoText(), "");
  ASSERT_TRUE(Handshake());
  EXPECT_EQ(Client->GetSSLConnectionInfoText(), "TLS 1.2 with ECDHE_RSA_AES256_SHA");
  EXPECT_EQ(Server->GetSSLConnectionInfoText(), "TLS 1.2 with ECDHE_RSA_AES256_SHA");

  // Six bytes fit into the kernel's buffers, so sending and receiving can share one thread. Two
  // are read and four stay decrypted in the client socket.
  ASSERT_EQ(Server->Send("abcdef", 6), 6);
  char Buffer[8] = {};
  ASSERT_EQ(Client->Recv(Buffer, 2), 2);
  EXPECT_EQ(std::string(Buffer, 2), "ab");
  // A read of nothing neither consumes nor waits.
  EXPECT_EQ(Client->Recv(Buffer, 0), 0);
  EXPECT_EQ(Client->DecryptedCount(), 4);
  // Eight bytes are asked for and four are there: Recv returns what it has and does not wait to
  // fill the buffer.
  ASSERT_EQ(Client->Recv(Buffer, 8), 4);
  EXPECT_EQ(std::string(Buffer, 4), "cdef");
}

TEST_F(SBBSSLLoopbackTest, BulkDataArrivesWhole)
{
  Pair();
  ASSERT_TRUE(Handshake());
  std::string Data(1 << 20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(Data.data()), static_cast<int>(Data.size()));
  // A megabyte may not fit into the kernel's buffers, so a blocking sender needs a reader at work
  // at the same time.
  auto Sent = std::async(std::launch::async,
                         [&]
                         {
                           // Odd chunk sizes, so records and reads do not line up.
                           int32_t Total = 0;
                           for (size_t At = 0; At < Data.size(); At += 40000)
                           {
                             // 1048576 bytes make 26 chunks of 40000 and a last one of 8576.
                             int32_t Chunk = static_cast<int32_t>(std::min<size_t>(40000, Data.size() - At));
                             // On this blocking socket a call takes the whole chunk or counts as
                             // failed; the -1 then shows up in the comparison of the totals.
                             if (Server->Send(Data.data() + At, Chunk) != Chunk)
                               return -1;
                             Total += Chunk;
                           }
                           return Total;
                         });
  std::string Got;
  char Buffer[7000];
  while (Got.size() < Data.size() && !Client->HasError())
  {
    int32_t N = Client->Recv(Buffer, sizeof Buffer);
    if (N > 0)
      Got.append(Buffer, static_cast<size_t>(N));
  }
  EXPECT_EQ(Sent.get(), static_cast<int32_t>(Data.size()));
  // Compared as a truth value, so that a failure does not print a megabyte of random bytes.
  EXPECT_TRUE(Got == Data);
  // The socket never holds more than one record of plaintext.
  EXPECT_LE(Client->DecryptedCount(), 16640);
}

TEST_F(SBBSSLLoopbackTest, ANonBlockingWriterKeepsTheRecordsTheKernelDidNotTake)
{
  Pair();
  ASSERT_TRUE(Handshake());
  // Set only after the handshake, which ran on a blocking socket.
  Server->SetNonBlocking();
  Server->KeepUnsentRecords();
  // The client reads nothing until the kernel's buffers are full.
  std::string Accepted;
  // Below the 16384 bytes a TLS record can hold, so one call needs no more than one record.
  std::string Chunk(16000, '\0');
  // The limit only keeps the loop finite; it is expected to end when a call is not taken.
  for (int Round = 0; Round < 100000; ++Round)
  {
    // The pattern moves on by one letter per round: round 0 starts with 'a', round 1 with 'b'. A
    // lost, repeated or swapped neighbouring chunk therefore changes the text.
    for (size_t At = 0; At < Chunk.size(); ++At)
      Chunk[At] = static_cast<char>('a' + (Round + At) % 26);
    const int32_t Sent = Server->Send(Chunk.data(), static_cast<int32_t>(Chunk.size()));
    ASSERT_GE(Sent, 0) << Round;
    // Zero means that nothing of this chunk was taken because earlier bytes still wait, so it must
    // not be added to Accepted.
    if (Sent == 0)
      break;
    ASSERT_EQ(Sent, static_cast<int32_t>(Chunk.size()));
    Accepted += Chunk;
  }
  EXPECT_FALSE(Server->HasError());
  // At most the records of one call wait.
  EXPECT_GT(Server->UnsentCount(), 0);
  // The 1024 bytes leave room for what protection adds to the 16000 bytes of the last accepted
  // call.
  EXPECT_LE(Server->UnsentCount(), 16000 + 1024);
  auto Read = ReadOnClient(Accepted.size());
  // Sending nothing passes the waiting records on as room comes.
  while (Server->UnsentCount() > 0 && !Server->HasError())
  {
    // Waits up to ten seconds for room. A result of 1 means the descriptor is ready, while 0 would
    // be a timeout.
    pollfd Wait{Server->Handle(), POLLOUT, 0};
    ASSERT_EQ(::poll(&Wait, 1, 10000), 1);
    // The call returns 0 whether or not bytes left, so progress is seen in UnsentCount().
    ASSERT_EQ(Server->Send(nullptr, 0), 0);
  }
  EXPECT_TRUE(Read.get() == Accepted);
  EXPECT_FALSE(Server->HasError());
}

// The records of one call leave gathered, one piece per 64 KB of plaintext;
// where the kernel takes only part of a piece, the rest waits and leaves from
// the byte where the kernel stopped, so the peer decrypts every byte in order.
TEST_F(SBBSSLLoopbackTest, GatheredRecordsResumeWhereTheKernelStopped)
{
  // Size is the plaintext of one call, Calls the number of such calls, and Pieces how often the
  // first call must invoke OnSend.
  struct TCase
  {
    int32_t Size;
    int32_t Calls;
    // A small send buffer and a reader that waits until the first call is
    // in: that call's records are cut somewhere inside a run.
    bool Cramped;
    int32_t Pieces;
  };
  // Pieces is Size divided by 65536, rounded up. 16385 bytes need two records but still one piece,
  // 65537 bytes spill into a second piece, and 200000 bytes are three full pieces and 3392 bytes
  // in a fourth.
  const TCase Cases[] = {
      {1, 3, false, 1},     {16384, 3, false, 1}, {16385, 3, false, 1},  {65536, 4, false, 1},
      {65537, 4, false, 2}, {200000, 3, true, 4}, {200000, 3, false, 4}, {1 << 20, 2, true, 16},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(::testing::Message() << Case.Size << (Case.Cramped ? " cramped" : ""));
    Client.reset();
    Pair();
    ASSERT_TRUE(Handshake());
    if (Case.Cramped)
    {
      const int Small = 4096;
      ASSERT_EQ(setsockopt(Server->Handle(), SOL_SOCKET, SO_SNDBUF, &Small, sizeof Small), 0);
    }
    Server->SetNonBlocking();
    Server->KeepUnsentRecords();
    int32_t Pieces = 0;
    int32_t Largest = 0;
    // The handler already installed is copied before it is replaced. The wrapper counts and then
    // passes the bytes on; without that call they would not reach the handler that sends them.
    auto Inner = Server->Engine()->OnSend;
    Server->Engine()->OnSend = [&](const void* Bytes, int32_t Size)
    {
      ++Pieces;
      Largest = std::max(Largest, Size);
      Inner(Bytes, Size);
    };

    std::string Data(size_t(Case.Size) * size_t(Case.Calls), '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(Data.data()), static_cast<int>(Data.size()));
    // The whole size is reported even in the cramped case: what the kernel did not take is kept
    // and still counts as sent.
    ASSERT_EQ(Server->Send(Data.data(), Case.Size), Case.Size);
    // Checked before the later calls, which add to the same counter.
    EXPECT_EQ(Pieces, Case.Pieces);
    // A piece holds at most four records: 64 KB and their protection.
    EXPECT_LE(Largest, 4 * (16384 + 2048 + 5));
    if (Case.Cramped)
    {
      // Shows that the small buffer did cut the first call, without which this case would test
      // nothing.
      EXPECT_GT(Server->UnsentCount(), 0);
      // The rest flows at loopback speed: a buffer this small crawls from
      // one acknowledgement to the next.
      const int Large = 1 << 20;
      ASSERT_EQ(setsockopt(Server->Handle(), SOL_SOCKET, SO_SNDBUF, &Large, sizeof Large), 0);
    }

    auto Read = ReadOnClient(Data.size());
    // Each call's records are taken whole once the earlier ones left; a
    // call of nothing only passes the waiting bytes on.
    size_t At = size_t(Case.Size);
    // Two things must be finished: every call handed over and every waiting byte gone. With 65537
    // bytes and four calls, At runs through 65537, 131074 and 196611 to 262148, and from then on
    // only waiting bytes are passed on.
    while ((At < Data.size() || Server->UnsentCount() > 0) && !Server->HasError())
    {
      const int32_t Length = At < Data.size() ? Case.Size : 0;
      const int32_t Sent = Server->Send(Length > 0 ? Data.data() + At : nullptr, Length);
      ASSERT_GE(Sent, 0);
      // At moves only when a call was taken. After a 0 the same bytes are offered again once the
      // socket has room, so none are skipped or doubled.
      if (Sent == Length && Length > 0)
      {
        At += size_t(Length);
        continue;
      }
      pollfd Wait{Server->Handle(), POLLOUT, 0};
      ASSERT_EQ(::poll(&Wait, 1, 10000), 1);
    }
    EXPECT_TRUE(Read.get() == Data);
    EXPECT_FALSE(Server->HasError());
    EXPECT_FALSE(Client->HasError());
  }
}

TEST_F(SBBSSLLoopbackTest, PeerCloseEndsTheSession)
{
  Pair();
  ASSERT_TRUE(Handshake());
  Client->Close();
  char Byte;
  // The peer's close reads as 0 bytes and also sets the error state, yet it is an ordinary end and
  // must leave no error line in the log.
  EXPECT_EQ(Server->Recv(&Byte, 1), 0);
  EXPECT_TRUE(Server->HasError());
  EXPECT_FALSE(Server->IsSessionOpen());
  EXPECT_EQ(Server->Send("x", 1), -1);
  EXPECT_TRUE(ErrorMessages(Capture).empty()) << ::testing::PrintToString(Capture.Messages());
}

// The session is made at 1000 on the clock. At 120000 it is 119000 old and resumes; at 121000 it
// has reached the lifetime of 120000 and does not. The resumption in between must not extend it.
TEST_F(SBBSSLLoopbackTest, SessionPoolResumesUntilTheLifetimeEnds)
{
  Pool.SetSessionLifetime(120000);
  Pool.SetCleanupInterval(10000);
  // Counts new sessions only: the first and third handshakes make one each, the resumed second
  // none.
  int Created = 0;
  Pool.OnSessionCreated = [&Created](std::string_view) { ++Created; };

  Pair(TLSVersionTLS12, true, {}, &Pool);
  ASSERT_TRUE(Handshake());
  EXPECT_FALSE(Client->Engine()->SessionResumed());
  EXPECT_EQ(Pool.Count(), 1);
  CloseBoth();

  Clock.Now += 119000;
  Pair(TLSVersionTLS12, true, {}, &Pool);
  ASSERT_TRUE(Handshake(true));
  EXPECT_TRUE(Client->Engine()->SessionResumed());
  EXPECT_TRUE(Server->Engine()->SessionResumed());
  CloseBoth();

  Clock.Now += 1000;
  Pair(TLSVersionTLS12, true, {}, &Pool);
  ASSERT_TRUE(Handshake(true));
  EXPECT_FALSE(Client->Engine()->SessionResumed());
  EXPECT_EQ(Created, 2);
}

TEST_F(SBBSSLLoopbackTest, WithoutPoolTheServerNeverResumes)
{
  Pair(TLSVersionTLS12, true);
  ASSERT_TRUE(Handshake());
  CloseBoth();
  Pair(TLSVersionTLS12, true);
  // A server without a cache hands out no session identifier to come back with.
  EXPECT_FALSE(Client->ClientEngine()->HasResumableSession());
  // Asking to resume with nothing to offer must lead to a full handshake and not to a failure.
  ASSERT_TRUE(Handshake(true));
  EXPECT_FALSE(Client->Engine()->SessionResumed());
}

// The server's ephemeral Diffie-Hellman value, as the client received it.
TEVPPKeyPtr PeerKey(TSBBSSLSocket& Socket)
{
  // OpenSSL hands over a reference that the caller must free, hence the owning pointer. If there
  // is no such key it stays null, which BigNumberParameter() accepts.
  EVP_PKEY* Key = nullptr;
  SSL_get_peer_tmp_key(Socket.Engine()->Handle(), &Key);
  return TEVPPKeyPtr(Key);
}

// Gives the named number of a key as hexadecimal text, or an empty text when the key is null or
// has no such number. OpenSSL allocates both the number and the text, so both are freed here after
// the copy.
std::string BigNumberParameter(EVP_PKEY* Key, const char* Name)
{
  BIGNUM* Value = nullptr;
  if (!Key || EVP_PKEY_get_bn_param(Key, Name, &Value) != 1)
    return {};
  char* Hex = BN_bn2hex(Value);
  std::string Text(Hex);
  OPENSSL_free(Hex);
  BN_free(Value);
  return Text;
}

TEST_F(SBBSSLLoopbackTest, EveryDHEHandshakeMakesAFreshKeyInTheBuiltInGroup)
{
  BIGNUM* Group14 = BN_get_rfc3526_prime_2048(nullptr);
  char* Group14Hex = BN_bn2hex(Group14);
  std::string Expected(Group14Hex);
  OPENSSL_free(Group14Hex);
  BN_free(Group14);

  std::vector<std::string> PublicValues;
  for (int Round = 0; Round < 2; ++Round)
  {
    Client.reset();
    Pair();
    // With every other suite off, the server cannot choose its usual ECDHE suite.
    Server->Engine()->DisableAllCipherSuites();
    ASSERT_TRUE(Server->Engine()->SetCipherSuitePriority("DHE_RSA_AES256_GCM_SHA384", 1));
    ASSERT_TRUE(Handshake());
    EXPECT_EQ(Client->GetSSLConnectionInfoText(), "TLS 1.2 with DHE_RSA_AES256_GCM_SHA384");
    TEVPPKeyPtr Key = PeerKey(*Client);
    EXPECT_EQ(BigNumberParameter(Key.get(), OSSL_PKEY_PARAM_FFC_P), Expected);
    // The generator is 2; BN_bn2hex writes whole bytes, hence the leading zero.
    EXPECT_EQ(BigNumberParameter(Key.get(), OSSL_PKEY_PARAM_FFC_G), "02");
    PublicValues.push_back(BigNumberParameter(Key.get(), OSSL_PKEY_PARAM_PUB_KEY));
  }
  ASSERT_EQ(PublicValues.size(), 2u);
  // An empty text means the key could not be read. It would differ from a good value and so slip
  // through the next check.
  EXPECT_FALSE(PublicValues[0].empty());
  EXPECT_NE(PublicValues[0], PublicValues[1]);
}

// Data-mode records the way the channel engines will make them: TLS 1.1
// block-cipher records (AES-256-CBC, HMAC-SHA1) under the exported keys and
// the engine's sequence numbers.
constexpr size_t CMacSize = 20;
constexpr size_t CKeySize = 32;
constexpr size_t CBlock = 16;

// One body serves both ends: the base class supplies the keys and sequence numbers, and Keys()
// picks the direction. Members of the base need this-> because it depends on the template
// parameter.
template <typename TBase>
class TTLS11RecordEngine : public TBase
{
public:
  TTLS11RecordEngine() : TBase(nullptr) {}

  // Computes the MAC first and then encrypts data, MAC and padding together. Record must have room
  // for the data plus 20 bytes of MAC, 1 to 16 of padding, 16 of IV and 5 of header.
  bool EncryptToBuffer(const uint8_t* Plaintext, int32_t Length, uint8_t* Record,
                       int32_t& RecordLength) override
  {
    const uint8_t* MacKey;
    const uint8_t* Key;
    if (!Keys(true, MacKey, Key))
      return false;
    std::vector<uint8_t> Body(Plaintext, Plaintext + Length);
    uint8_t Mac[CMacSize];
    Authenticate(this->TakeWriteSequenceNumber(), Plaintext, Length, MacKey, Mac);
    Body.insert(Body.end(), Mac, Mac + CMacSize);
    // Padding is never empty: a body that already fills its blocks gets 16 more bytes. For 23
    // bytes of data the body is 43, so 5 bytes of value 4 bring it to 48, the payload to 64 and
    // the record to 69.
    size_t Padding = CBlock - Body.size() % CBlock;
    Body.insert(Body.end(), Padding, static_cast<uint8_t>(Padding - 1));
    // The IV travels in the clear ahead of the ciphertext, and a fresh one is drawn for each
    // record.
    uint8_t* IV = Record + 5;
    RAND_bytes(IV, CBlock);
    int Out = 0;
    if (!Cipher(true, Key, IV, Body.data(), static_cast<int>(Body.size()), IV + CBlock, Out))
      return false;
    size_t Payload = CBlock + static_cast<size_t>(Out);
    // Type 23 is application data and 3, 2 is the version number of TLS 1.1; the length follows
    // with its high byte first.
    Record[0] = 23;
    Record[1] = 3;
    Record[2] = 2;
    Record[3] = static_cast<uint8_t>(Payload >> 8);
    Record[4] = static_cast<uint8_t>(Payload);
    RecordLength = static_cast<int32_t>(5 + Payload);
    return true;
  }

  // Payload is a record without its 5-byte header. It is decrypted over itself, so Plaintext
  // points into the caller's buffer and lives no longer than that. Failure shows only as a length
  // of 0.
  void DecryptInPlace(uint8_t* Payload, int32_t Length, uint8_t*& Plaintext,
                      int32_t& PlaintextLength) override
  {
    PlaintextLength = 0;
    Plaintext = Payload + CBlock;
    const uint8_t* MacKey;
    const uint8_t* Key;
    int Out = 0;
    // At least the MAC and one padding byte must be there, or the read of the last byte below
    // would have nothing valid to look at.
    if (!Keys(false, MacKey, Key) ||
        !Cipher(false, Key, Payload, Payload + CBlock, Length - static_cast<int>(CBlock), Plaintext, Out) ||
        Out < static_cast<int>(CMacSize + 1))
      return;
    // The last byte holds the padding length less one. With 48 bytes decrypted and a last byte of
    // 9, padding is 10 and 48 - 10 - 20 leaves 18 bytes of data.
    size_t Padding = Plaintext[Out - 1] + 1u;
    // Keeps the data length from going negative when the last byte claims more padding than there
    // is.
    if (Padding + CMacSize > static_cast<size_t>(Out))
      return;
    int32_t Data = Out - static_cast<int32_t>(Padding + CMacSize);
    uint8_t Mac[CMacSize];
    // A record refused by the checks above does not take a sequence number; one that gets here
    // does, whether or not its MAC matches.
    Authenticate(this->TakeReadSequenceNumber(), Plaintext, Data, MacKey, Mac);
    if (std::memcmp(Mac, Plaintext + Data, CMacSize) == 0)
      PlaintextLength = Data;
  }

private:
  // Writing keys are the client's on the client, the server's on the server.
  bool Keys(bool Writing, const uint8_t*& MacKey, const uint8_t*& Key)
  {
    if (!this->ExportKeyBlock(FBlock, sizeof FBlock))
      return false;
    // True for the client writing and for the server reading, which are the two uses of the
    // client's keys; the other two cases take the server's.
    bool ClientSide = Writing != this->IsServer();
    // The block starts with the client's MAC key at 0 and the server's at 20, then the cipher keys
    // at 40 and 72. The pointers refer to FBlock, which the next call fills again.
    MacKey = FBlock + (ClientSide ? 0 : CMacSize);
    Key = FBlock + 2 * CMacSize + (ClientSide ? 0 : CKeySize);
    return true;
  }

  // The MAC covers the 8-byte sequence number, high byte first, then type, version and plaintext
  // length, then the data. The sequence number is not sent, so both ends must count alike.
  static void Authenticate(uint64_t Sequence, const uint8_t* Data, int32_t Length, const uint8_t* MacKey,
                           uint8_t* Mac)
  {
    std::vector<uint8_t> Input;
    for (int Shift = 56; Shift >= 0; Shift -= 8)
      Input.push_back(static_cast<uint8_t>(Sequence >> Shift));
    Input.insert(Input.end(), {23, 3, 2, static_cast<uint8_t>(Length >> 8), static_cast<uint8_t>(Length)});
    Input.insert(Input.end(), Data, Data + Length);
    HMACSHA1(Input.data(), Input.size(), MacKey, CMacSize, Mac);
  }

  // OpenSSL's own padding is off because the callers handle the TLS padding. Length must therefore
  // be a multiple of 16, or the final step fails. In and Out may be the same address, as in
  // DecryptInPlace().
  static bool Cipher(bool Encrypt, const uint8_t* Key, const uint8_t* IV, const uint8_t* In, int Length,
                     uint8_t* Out, int& OutLength)
  {
    std::unique_ptr<EVP_CIPHER_CTX, TOpenSSLDeleter<EVP_CIPHER_CTX_free>> Context(EVP_CIPHER_CTX_new());
    int Final = 0;
    bool Done = Context &&
                EVP_CipherInit_ex(Context.get(), EVP_aes_256_cbc(), nullptr, Key, IV, Encrypt) == 1 &&
                EVP_CIPHER_CTX_set_padding(Context.get(), 0) == 1 &&
                EVP_CipherUpdate(Context.get(), Out, &OutLength, In, Length) == 1 &&
                EVP_CipherFinal_ex(Context.get(), Out + OutLength, &Final) == 1;
    OutLength += Final;
    return Done;
  }

  // 136 bytes, of which Keys() uses the first 104.
  uint8_t FBlock[2 * (CMacSize + CKeySize + CBlock)];
};

using TTestRecordClient = TTLS11RecordEngine<TCorvalinElSecureClient>;
using TTestRecordServer = TTLS11RecordEngine<TCorvalinElSecureServer>;

std::unique_ptr<TElSSLClient> MakeRecordClient(TSBBSSLSocket&)
{
  return std::make_unique<TTestRecordClient>();
}

TEST_F(SBBSSLLoopbackTest, RecordHooksCanSpeakForTheSessionAfterTheHandshake)
{
  // Pair() creates the client here, so the factory is set just around it and taken back at once,
  // leaving nothing behind for other tests.
  SetSoftClientEngineFactory(&MakeRecordClient);
  Pair(TLSVersionTLS11, true, {}, nullptr, std::make_unique<TTestRecordServer>());
  SetSoftClientEngineFactory(nullptr);
  ASSERT_TRUE(Handshake());
  ASSERT_EQ(Client->GetSSLConnectionInfoText(), "TLS 1.1 with ECDHE_RSA_AES256_SHA");
  // A cast to a reference throws if the engine is of another type, so the test cannot go on with
  // an engine that lacks the hooks.
  auto& ClientEngine = dynamic_cast<TTestRecordClient&>(*Client->Engine());
  auto& ServerEngine = dynamic_cast<TTestRecordServer&>(*Server->Engine());

  // Both ends derive the same keys; after Finished each side is at 1.
  uint8_t ClientBlock[136];
  uint8_t ServerBlock[136];
  ASSERT_TRUE(ClientEngine.ExportKeyBlock(ClientBlock, sizeof ClientBlock));
  ASSERT_TRUE(ServerEngine.ExportKeyBlock(ServerBlock, sizeof ServerBlock));
  EXPECT_EQ(std::memcmp(ClientBlock, ServerBlock, sizeof ClientBlock), 0);
  // Finished was the first record under the new keys and used number 0.
  EXPECT_EQ(ClientEngine.WriteSequenceNumber(), 1u);
  EXPECT_EQ(ServerEngine.ReadSequenceNumber(), 1u);

  // A record made by the client's hook is read by the server's library.
  std::string Message = "data mode from the node";
  uint8_t Record[256];
  int32_t RecordLength = 0;
  ASSERT_TRUE(ClientEngine.EncryptToBuffer(reinterpret_cast<const uint8_t*>(Message.data()),
                                           static_cast<int32_t>(Message.size()), Record, RecordLength));
  // RawSend passes the finished record on as it is; going through Send would encrypt it a second
  // time.
  ASSERT_EQ(Client->RawSend(Record, RecordLength), RecordLength);
  EXPECT_EQ(ReadUntil(*Server, "node"), Message);

  // A record of the server's library is opened by the client's hook.
  ASSERT_EQ(Server->Send("reply from the hub", 18), 18);
  uint8_t Header[5];
  ASSERT_EQ(Client->ReadExact(Header, 5, 5000, true), 5);
  // The length field is two bytes, high byte first, and does not count the header.
  int32_t Length = Header[3] << 8 | Header[4];
  std::vector<uint8_t> Payload(static_cast<size_t>(Length));
  ASSERT_EQ(Client->ReadExact(Payload.data(), Length, 5000, true), Length);
  uint8_t* Plaintext = nullptr;
  int32_t PlaintextLength = -1;
  ClientEngine.DecryptInPlace(Payload.data(), Length, Plaintext, PlaintextLength);
  ASSERT_EQ(PlaintextLength, 18);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Plaintext), 18), "reply from the hub");

  // A record that does not verify gives nothing.
  ASSERT_TRUE(ServerEngine.EncryptToBuffer(reinterpret_cast<const uint8_t*>("x"), 1, Record, RecordLength));
  // Changing one bit of the last ciphertext block garbles all of that block once decrypted. For
  // one byte of data it holds the end of the MAC and the padding, so one of the two checks must
  // fail.
  Record[RecordLength - 1] ^= 1;
  ClientEngine.DecryptInPlace(Record + 5, RecordLength - 5, Plaintext, PlaintextLength);
  EXPECT_EQ(PlaintextLength, 0);
}

} // namespace

} // namespace corvalin::test
