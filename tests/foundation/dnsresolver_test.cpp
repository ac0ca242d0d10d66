/*
 * Tests the resolver against a scripted nameserver on the loopback address. In most tests nothing
 * runs in the background: a query puts a datagram on the wire, the fixture reads it from the
 * server's side, builds a reply and has the resolver take it, and a service pass then does the
 * timed work. Time comes from a stepped clock, so time-outs and cache lifetimes of many seconds
 * are checked without waiting. A second group needs no server and works on a resolver directly,
 * and the last test starts the real thread. Order matters: a question has to be read before its
 * reply can carry the right id.
 */
#include "foundation/dnsresolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dnspacket.h"
#include "foundation/stringhashes.h"
#include "tests/foundation/dnstestserver.h"
#include "tests/support/capturelog.h"

namespace corvalin
{
namespace
{

using test::IPv4Data;
using test::Pointer;
using test::QuestionOffset;
using test::TAskedQuestion;
using test::TDNSMessage;
using test::WireName;

// Time that moves only when a test says so; sleeps advance it at once.
// Atomic, since the resolver's own thread reads it in one of the tests.
class TSteppedClock : public TClockSource
{
public:
  // Both readings come from the same counter, so whichever one the resolver uses, a test moves it
  // with a single call.
  int64_t Milliseconds() const override { return FMs.load(); }
  int64_t TickCount() const override { return FMs.load(); }
  // Counts the call as well as moving time, so a test can tell how often a wait paused, not just
  // how long it lasted. The method is const in the interface, hence the mutable fields.
  void Sleep(uint32_t Ms) const override
  {
    FSleeps.fetch_add(1);
    FMs.fetch_add(Ms);
  }
  void AdvanceSeconds(int64_t Seconds) { FMs.fetch_add(Seconds * 1000); }
  int32_t Sleeps() const { return FSleeps.load(); }

private:
  // Starts well above zero, so that no time stamp taken in a test is 0.
  mutable std::atomic<int64_t> FMs{100000};
  mutable std::atomic<int32_t> FSleeps{0};
};

// Random bytes from a script of 16-bit words, then from a counter.
TRandomFill ScriptedWords(std::vector<uint16_t> Words)
{
  // Held by shared pointer because the returned callable may be copied: the copies then go on
  // through one script instead of each starting it anew.
  auto Queue = std::make_shared<std::deque<uint16_t>>(Words.begin(), Words.end());
  auto Counter = std::make_shared<uint16_t>(1000);
  return [Queue, Counter](uint8_t* Buffer, size_t Length)
  {
    for (size_t I = 0; I < Length; I += 2)
    {
      // The counter moves on even when a scripted word replaces its value: after a script of five
      // words the sixth word is 1005, not 1000.
      uint16_t W = (*Counter)++;
      if (!Queue->empty())
      {
        W = Queue->front();
        Queue->pop_front();
      }
      // High byte first. With an odd length the last word gives just its high byte, and the check
      // below keeps the low one from being written past the end.
      Buffer[I] = static_cast<uint8_t>(W >> 8);
      if (I + 1 < Length)
        Buffer[I + 1] = static_cast<uint8_t>(W);
    }
  };
}

// The resolver driven step by step from the test's thread.
class TDrivenResolver : public TDNSResolverThread
{
public:
  explicit TDrivenResolver(const TClockSource& Clock, TRandomFill Random = FillSecureRandom)
      : TDNSResolverThread("", Clock, std::move(Random))
  {
  }
  using TDNSResolverThread::HandleDatagram;
  using TDNSResolverThread::OpenSocket;
  using TDNSResolverThread::ReceiveAnswer;
  using TDNSResolverThread::ServicePass;

  // Whether a first send is held back; never at random here.
  std::atomic<bool> Skip{false};

protected:
  // Replaces the base class's own choice, so whether a first send goes out depends on the flag a
  // test sets and nothing else.
  bool SkipThisSend() override { return Skip.load(); }
};

// Builds a well-formed reply to an address question. The answer's owner name is a compression
// pointer back to the question, so the two names agree whatever Name is.
std::string AReply(uint16_t Id, const std::string& Name, const std::string& Address)
{
  return TDNSMessage(Id).Question(Name, DNSTypeA).Answer(Pointer(QuestionOffset), DNSTypeA, Address).Bytes();
}

// Holds one resolver connected to one nameserver and the helpers that carry datagrams between
// them. The helpers block until something arrives or a limit runs out, so each test has to read
// the questions it causes in the order they were sent.
class DNSResolverTest : public ::testing::Test
{
protected:
  // Address and port have to be set before the socket is opened, as that is when it is connected.
  // The server is bound first because its port is known only then.
  void SetUp() override
  {
    ASSERT_TRUE(Server.Bound());
    Resolver.SetNameserver("127.0.0.1");
    Resolver.SetNameserverPort(Server.Port());
    ASSERT_TRUE(Resolver.OpenSocket());
  }

  // The next question the nameserver gets (waiting for it to arrive).
  TAskedQuestion Asked()
  {
    // If nothing arrives the failure is recorded but the test goes on with a default question,
    // whose empty name is what ends the loop in Sent.
    TAskedQuestion Q;
    EXPECT_TRUE(Server.Receive(Q)) << "no question arrived";
    return Q;
  }

  // Sends a datagram from the nameserver and has the resolver take it.
  void Deliver(const std::string& Datagram)
  {
    // The reply travels over a real socket and may not be there at once, so the resolver is polled
    // with short real pauses. These do not go through Clock, so no test time passes. Running out
    // of tries reports nothing here; the caller's checks on the answer have to show it.
    Server.Reply(Datagram);
    for (int I = 0; I < 5000 && !Resolver.ReceiveAnswer(); ++I)
      SleepMilliseconds(1);
  }

  // Answers the next question with what Records adds to the reply.
  TAskedQuestion AnswerNext(const std::function<TDNSMessage(TDNSMessage)>& Records, uint16_t Flags = 0x8180)
  {
    // Id, name and type are copied from the question actually received, so the reply matches it
    // whatever id was drawn. The default flags 0x8180 mark a response with recursion desired and
    // available and response code 0.
    const TAskedQuestion Q = Asked();
    Deliver(Records(TDNSMessage(Q.Id, Flags).Question(Q.Name, Q.Type)).Bytes());
    return Q;
  }
  TAskedQuestion AnswerNextWithAddress(const std::string& Address)
  {
    return AnswerNext([&](TDNSMessage M) { return M.Answer(Pointer(QuestionOffset), DNSTypeA, Address); });
  }
  TAskedQuestion AnswerNextWithError(uint16_t ResponseCode)
  {
    // The response code takes the low four bits of the flags: code 3 (no such name) gives 0x8183.
    return AnswerNext([](TDNSMessage M) { return M; }, static_cast<uint16_t>(0x8180 | ResponseCode));
  }

  // Questions sent since the last look, by name. A marker question sent last
  // and waited for makes sure every earlier datagram has arrived.
  std::map<std::string, int> Sent()
  {
    // Static, so that the marker's name is new on each call; a name used before could be found
    // among the resolver's entries and not be sent.
    static int Marker = 0;
    const std::string Name = "marker" + std::to_string(++Marker) + ".test";
    // The time-out of 1 s is too short for a retry, so the marker goes out even while first sends
    // are held back, and it does not turn up again as an extra name in a later count.
    Resolver.Query(Name, DNSTypeA, 1, 1, "", false);
    std::map<std::string, int> Count;
    for (;;)
    {
      const TAskedQuestion Q = Asked();
      if (Q.Name == Name || Q.Name.empty())
        return Count;
      ++Count[Q.Name];
    }
  }

  // Declared before the resolver, which refers to it: members are destroyed in reverse order, so
  // the clock outlives its user.
  TSteppedClock Clock;
  test::TScriptedNameserver Server;
  TDrivenResolver Resolver{Clock};
};

// Runs each kind of question through the whole path: the query, its form on the wire, the reply,
// and the values read back by type and as a whole.
TEST_F(DNSResolverTest, ResolvesEachKindOfQuestion)
{
  struct TCase
  {
    const char* Name;
    int32_t Type;
    const char* Zone;
    const char* Asked;
    std::function<TDNSMessage(TDNSMessage)> Records;
    // Values expected when asking for the question's own type; the list after it is what type 0
    // gives, which also holds an alias met on the way.
    std::vector<std::string> OfType;
    std::vector<std::string> All;
  };
  const TCase Cases[] = {
      {"host.example",
       1,
       "",
       "host.example",
       [](TDNSMessage M) { return M.Answer(Pointer(QuestionOffset), 1, IPv4Data(192, 0, 2, 7)); },
       {"192.0.2.7"},
       {"192.0.2.7"}},
      {"host.example",
       28,
       "",
       "host.example",
       [](TDNSMessage M)
       {
         // An IPv6 address is 16 bytes: 4 leading ones, 11 zeros and a final 1, which is read back
         // in its shortened form.
         return M.Answer(Pointer(QuestionOffset), 28,
                         std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01");
       },
       {"2001:db8::1"},
       {"2001:db8::1"}},
      {"10.1.2.3",
       12,
       "",
       "3.2.1.10.in-addr.arpa",
       [](TDNSMessage M) { return M.Answer(Pointer(QuestionOffset), 12, WireName("peer.example")); },
       {"peer.example"},
       {"peer.example"}},
      {"10.1.2.3",
       12,
       "Z",
       "3.2.1.10.Z",
       [](TDNSMessage M) { return M.Answer(Pointer(QuestionOffset), 12, WireName("zoned.example")); },
       {"zoned.example"},
       {"zoned.example"}},
      {"www.example",
       1,
       "",
       "www.example",
       [](TDNSMessage M)
       {
         // The address record belongs to the alias, not to the name asked for, so the resolver has
         // to accept a record whose owner differs from the question.
         return M.Answer(Pointer(QuestionOffset), 5, WireName("alias.example"))
             .Answer(WireName("alias.example"), 1, IPv4Data(10, 0, 0, 1));
       },
       {"10.0.0.1"},
       {"alias.example", "10.0.0.1"}},
  };
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Asked);
    const int32_t Id = Resolver.Query(C.Name, C.Type, 10, 180, C.Zone, false);
    EXPECT_FALSE(Resolver.IsAnswered(Id));
    const TAskedQuestion Q = AnswerNext(C.Records);
    // The id handed to the caller is the one on the wire; the tests that build replies from the
    // returned id rely on this.
    EXPECT_EQ(Q.Id, Id);
    // Just the recursion-desired bit: a standard query, with every other flag and code zero.
    EXPECT_EQ(Q.Flags, 0x0100);
    EXPECT_EQ(Q.Name, C.Asked);
    EXPECT_EQ(Q.Type, C.Type);
    EXPECT_EQ(Q.Class, 1);
    EXPECT_TRUE(Resolver.IsAnswered(Id));
    std::vector<std::string> Values;
    Resolver.GetAnswers(C.Type, Id, Values);
    EXPECT_EQ(Values, C.OfType);
    // Values still holds the previous result here, so the check below also shows that the list is
    // replaced and not added to.
    Resolver.GetAnswers(0, Id, Values);
    EXPECT_EQ(Values, C.All);
    std::string First;
    EXPECT_TRUE(Resolver.GetFirstAnswer(First, C.Type, Id));
    EXPECT_EQ(First, C.OfType.front());
  }
}

TEST_F(DNSResolverTest, CnameLinesComeBeforeTheAddress)
{
  const int32_t Id = Resolver.Query("www.example", DNSTypeA, 10, 180, "", false);
  AnswerNext(
      [](TDNSMessage M)
      {
        return M.Answer(Pointer(QuestionOffset), 5, WireName("alias.example"))
            .Answer(WireName("alias.example"), 1, IPv4Data(10, 0, 0, 1));
      });
  std::vector<std::string> Values;
  // Asking for the alias type picks out the alias alone, while the first address below has to skip
  // the alias stored ahead of it.
  Resolver.GetAnswers(DNSTypeCNAME, Id, Values);
  EXPECT_EQ(Values, std::vector<std::string>{"alias.example"});
  std::string Address;
  EXPECT_TRUE(Resolver.GetFirstAnswer(Address, DNSTypeA, Id));
  EXPECT_EQ(Address, "10.0.0.1");
}

TEST_F(DNSResolverTest, TypeZeroGivesEveryValueEvenAnEmptyOne)
{
  const int32_t Id = Resolver.Query("host.example", DNSTypeA, 10, 180, "", false);
  AnswerNext(
      [](TDNSMessage M)
      {
        // Type 10 is a record the resolver has no text for. It keeps its place in the full list as
        // an empty string, and asking for a given type leaves it out.
        return M.Answer(Pointer(QuestionOffset), 1, IPv4Data(192, 0, 2, 7))
            .Answer(Pointer(QuestionOffset), 10, "opaque");
      });
  std::vector<std::string> Values;
  Resolver.GetAnswers(0, Id, Values);
  EXPECT_EQ(Values, (std::vector<std::string>{"192.0.2.7", ""}));
  Resolver.GetAnswers(DNSTypeA, Id, Values);
  EXPECT_EQ(Values, std::vector<std::string>{"192.0.2.7"});
}

TEST_F(DNSResolverTest, TheSameQuestionIsAskedOnceUnlessForced)
{
  // The key is made of name, type and zone. An equal question gets the existing id and no
  // datagram; a change in any of the three gives a new id and a send.
  const int32_t Id = Resolver.Query("host.example", DNSTypeA, 10, 180, "", false);
  EXPECT_EQ(Resolver.Query("host.example", DNSTypeA, 10, 180, "", false), Id);
  const int32_t Zoned = Resolver.Query("host.example", DNSTypeA, 10, 180, "Z", false);
  const int32_t OtherType = Resolver.Query("host.example", DNSTypeAAAA, 10, 180, "", false);
  EXPECT_NE(Zoned, Id);
  EXPECT_NE(OtherType, Id);
  EXPECT_NE(OtherType, Zoned);
  // Four queries, three sends: the plain one, the one with a zone and the AAAA one. All three
  // carry the same name, so they are counted together.
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"host.example", 3}}))
      << "the zone belongs to the question's key even where a host name does not use it";

  // Forcing sends the question again but keeps its entry, so an id already held by a caller stays
  // valid.
  EXPECT_EQ(Resolver.Query("host.example", DNSTypeA, 10, 180, "", true), Id);
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"host.example", 1}}));
}

TEST_F(DNSResolverTest, AnErrorAnswerIsAskedAgain)
{
  const int32_t Id = Resolver.Query("gone.example", DNSTypeA, 10, 180, "", false);
  AnswerNextWithError(3);
  EXPECT_TRUE(Resolver.IsAnswered(Id));
  // Preset to a value that cannot be a result, to show that a failed lookup empties the output
  // instead of leaving it alone.
  std::string Value = "x";
  EXPECT_FALSE(Resolver.GetFirstAnswer(Value, DNSTypeA, Id));
  EXPECT_EQ(Value, "");

  // An error counts as answered but does not satisfy a new query: the same entry and id are used,
  // and the question goes out again.
  EXPECT_EQ(Resolver.Query("gone.example", DNSTypeA, 10, 180, "", false), Id);
  EXPECT_EQ(AnswerNextWithAddress(IPv4Data(192, 0, 2, 9)).Name, "gone.example");
  EXPECT_TRUE(Resolver.GetFirstAnswer(Value, DNSTypeA, Id));
  EXPECT_EQ(Value, "192.0.2.9");
  EXPECT_EQ(Resolver.Query("gone.example", DNSTypeA, 10, 180, "", false), Id);
  EXPECT_TRUE(Sent().empty()) << "a good answer is not asked for again";
}

TEST_F(DNSResolverTest, AnErrorReplyWithoutTheQuestionFailsTheQueryAtOnce)
{
  const int32_t Id = Resolver.Query("refused.example", DNSTypeA, 10, 180, "", false);
  const TAskedQuestion Q = Asked();
  // A bare header: id and REFUSED, no question repeated.
  Deliver(TDNSMessage(Q.Id, 0x8185).Bytes());
  // With no question to compare, the id alone ties the reply to its query. That is enough for an
  // error code, whereas a reply with records but no question is refused in
  // ForgedRepliesAreRefused.
  EXPECT_TRUE(Resolver.IsAnswered(Id)) << "left to wait for the full time-out";
  std::string Value = "x";
  EXPECT_FALSE(Resolver.GetFirstAnswer(Value, DNSTypeA, Id));
  EXPECT_EQ(Value, "");
}

TEST_F(DNSResolverTest, AnErrorReplyWithoutTheQuestionOfAnotherIdChangesNothing)
{
  const int32_t Id = Resolver.Query("refused.example", DNSTypeA, 10, 180, "", false);
  const TAskedQuestion Q = Asked();
  // Flipping one bit gives an id certain to differ, and bit 14 keeps it within the 15 bits that
  // ids use.
  Deliver(TDNSMessage(static_cast<uint16_t>(Q.Id ^ 0x4000), 0x8185).Bytes());
  EXPECT_FALSE(Resolver.IsAnswered(Id));
}

TEST_F(DNSResolverTest, AnErrorAnswerIsDroppedAfterFiveSeconds)
{
  const int32_t Id = Resolver.Query("gone.example", DNSTypeA, 10, 180, "", false);
  AnswerNextWithError(3);
  // At exactly 5 s the error is still kept; the pass at 6 s removes it, after which its id is
  // simply unknown. The 180 s lifetime given in the query does not apply to errors.
  Clock.AdvanceSeconds(5);
  Resolver.ServicePass();
  EXPECT_TRUE(Resolver.IsAnswered(Id));
  Clock.AdvanceSeconds(1);
  Resolver.ServicePass();
  EXPECT_FALSE(Resolver.IsAnswered(Id));
}

// Sends, for each case, a reply that is wrong in one way and then the genuine one. The forgery
// must neither answer the question nor close it, or the genuine reply would find nothing to
// answer.
TEST_F(DNSResolverTest, ForgedRepliesAreRefused)
{
  // A second server with a socket of its own, so that its datagrams come from a different port.
  test::TScriptedNameserver Stranger;
  struct TCase
  {
    const char* What;
    std::function<std::string(const TAskedQuestion&)> Forge;
    bool FromStranger = false;
  };
  const std::string Evil = IPv4Data(6, 6, 6, 6);
  const TCase Cases[] = {
      {"another id", [&](const TAskedQuestion& Q) { return AReply(Q.Id ^ 0x4000, Q.Name, Evil); }},
      {"QR bit clear",
       [&](const TAskedQuestion& Q) {
         return TDNSMessage(Q.Id, 0x0100)
             .Question(Q.Name, 1)
             .Answer(Pointer(QuestionOffset), 1, Evil)
             .Bytes();
       }},
      {"another name", [&](const TAskedQuestion& Q) { return AReply(Q.Id, "evil." + Q.Name, Evil); }},
      {"another type", [&](const TAskedQuestion& Q)
       { return TDNSMessage(Q.Id).Question(Q.Name, 28).Answer(Pointer(QuestionOffset), 1, Evil).Bytes(); }},
      {"no question",
       [&](const TAskedQuestion& Q) { return TDNSMessage(Q.Id).Answer(WireName(Q.Name), 1, Evil).Bytes(); }},
      {"pointer loop",
       [&](const TAskedQuestion& Q)
       {
         // The record's name is a pointer to its own position. For case6.example the header (12),
         // the name (15) and type and class (4) make 31 bytes, and the pointer at offset 31 says
         // 31. A reader that followed it without a limit would not end.
         const std::string Head = TDNSMessage(Q.Id).Question(Q.Name, 1).AnswerCount(1).Bytes();
         return Head + Pointer(static_cast<uint16_t>(Head.size())) + test::Word(1) + test::Word(1) +
                test::Long(1) + test::Word(4) + Evil;
       }},
      {"too short", [&](const TAskedQuestion& Q) { return AReply(Q.Id, Q.Name, Evil).substr(0, 13); }},
      {"from another address and port", [&](const TAskedQuestion& Q) { return AReply(Q.Id, Q.Name, Evil); },
       true},
  };
  int N = 0;
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.What);
    // A new name for each case, since the answer to an earlier one would be found in the cache and
    // no question sent.
    const std::string Name = "case" + std::to_string(++N) + ".example";
    const int32_t Id = Resolver.Query(Name, DNSTypeA, 10, 180, "", false);
    const TAskedQuestion Q = Asked();
    const std::string Forged = C.Forge(Q);
    if (C.FromStranger)
    {
      // The target is the resolver's own socket address, which the nameserver knows from the
      // question it received; the forged datagram is otherwise a perfect reply.
      const sockaddr_in& To = Server.Peer();
      ::sendto(Stranger.Descriptor(), Forged.data(), Forged.size(), 0, reinterpret_cast<const sockaddr*>(&To),
               sizeof To);
      // The connected socket drops it; the genuine reply below is taken.
    }
    else
      Deliver(Forged);
    EXPECT_FALSE(Resolver.IsAnswered(Id));

    Deliver(AReply(Q.Id, Q.Name, IPv4Data(192, 0, 2, 1)));
    std::string Value;
    // Had the stranger's datagram been accepted, it would have been first in the queue and the
    // value would be 6.6.6.6.
    EXPECT_TRUE(Resolver.GetFirstAnswer(Value, DNSTypeA, Id));
    EXPECT_EQ(Value, "192.0.2.1");
  }
}

TEST_F(DNSResolverTest, AReplyToNoOutstandingQuestionChangesNothing)
{
  const int32_t Id = Resolver.Query("host.example", DNSTypeA, 10, 180, "", false);
  const TAskedQuestion Q = AnswerNextWithAddress(IPv4Data(192, 0, 2, 1));
  // Same id and name as the question, but that one is already answered, so a late or repeated
  // reply must not overwrite the stored address.
  Deliver(AReply(Q.Id, Q.Name, IPv4Data(6, 6, 6, 6)));
  std::string Value;
  Resolver.GetFirstAnswer(Value, DNSTypeA, Id);
  EXPECT_EQ(Value, "192.0.2.1");
}

TEST_F(DNSResolverTest, RetriesFollowTheTimeout)
{
  const int32_t Slow = Resolver.Query("slow.example", DNSTypeA, 10, 180, "", false);
  // Given 2 s, it has run out by the pass at 3 s, when a first retry would be due, so it is sent
  // just once.
  const int32_t Quick = Resolver.Query("quick.example", DNSTypeA, 2, 180, "", false);
  // This look also clears the first sends from the queue, so the count after the loop holds
  // retries alone.
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"quick.example", 1}, {"slow.example", 1}}));
  for (int Second = 1; Second <= 12; ++Second)
  {
    Clock.AdvanceSeconds(1);
    Resolver.ServicePass();
  }
  // Repeated after 3, 6 and 9 s (a retry is due once 2 s have passed in
  // whole seconds); dropped once 10 s have passed.
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"slow.example", 3}}));
  EXPECT_FALSE(Resolver.IsAnswered(Slow));
  EXPECT_FALSE(Resolver.IsAnswered(Quick));
  Resolver.Query("slow.example", DNSTypeA, 10, 180, "", false);
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"slow.example", 1}})) << "a dropped question is asked anew";
}

TEST_F(DNSResolverTest, EveryPendingQuestionGetsItsRetry)
{
  for (const char* Name : {"a.example", "b.example", "c.example"})
    Resolver.Query(Name, DNSTypeA, 10, 180, "", false);
  // Takes the first sends off the queue; what is counted below comes from the one service pass,
  // which has to reach all three questions and not stop after the first.
  Sent();
  Clock.AdvanceSeconds(3);
  Resolver.ServicePass();
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"a.example", 1}, {"b.example", 1}, {"c.example", 1}}));
}

TEST_F(DNSResolverTest, OnlyRepeatedQuestionsAreHeldBack)
{
  // Holding back a first send is allowed where a retry will make up for it. A question with 10 s
  // gets its first send at the 3 s retry; one with 2 s has no retry and must go out at once.
  Resolver.Skip = true;
  Resolver.Query("repeated.example", DNSTypeA, 10, 180, "", false);
  Resolver.Query("once.example", DNSTypeA, 2, 180, "", false);
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"once.example", 1}}));
  Resolver.Skip = false;
  Clock.AdvanceSeconds(3);
  Resolver.ServicePass();
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"repeated.example", 1}}));
}

TEST_F(DNSResolverTest, AnswersLiveForTheirCacheLifetime)
{
  const int32_t Id = Resolver.Query("host.example", DNSTypeA, 10, 30, "", false);
  AnswerNextWithAddress(IPv4Data(192, 0, 2, 1));
  // The lifetime includes its last second: at 30 s the answer is still used, at 31 s it is not.
  Clock.AdvanceSeconds(30);
  Resolver.ServicePass();
  EXPECT_EQ(Resolver.Query("host.example", DNSTypeA, 10, 30, "", false), Id);
  EXPECT_TRUE(Sent().empty());

  // Past its lifetime the answer is not handed out again, purged or not.
  Clock.AdvanceSeconds(1);
  // No service pass has run since the clock moved, so it is the query itself that has to notice
  // the expired answer.
  Resolver.Query("host.example", DNSTypeA, 10, 30, "", false);
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"host.example", 1}}));
  EXPECT_FALSE(Resolver.IsAnswered(Id));
}

TEST_F(DNSResolverTest, PurgeDropsExpiredEntries)
{
  const int32_t Id = Resolver.Query("host.example", DNSTypeA, 10, 30, "", false);
  AnswerNextWithAddress(IPv4Data(192, 0, 2, 1));
  Clock.AdvanceSeconds(31);
  Resolver.ServicePass();
  EXPECT_FALSE(Resolver.IsAnswered(Id));
  // Filled beforehand to show that asking for an unknown id empties the list.
  std::vector<std::string> Values{"stale"};
  Resolver.GetAnswers(0, Id, Values);
  EXPECT_TRUE(Values.empty());
}

TEST_F(DNSResolverTest, QuestionsWithEqualKeyHashesStayApart)
{
  // "ab" and "`r" have the same ELF hash, and so do their keys.
  ASSERT_EQ(HashStringELF("ab#1#"), HashStringELF("`r#1#"));
  // The hash shifts by four bits and adds each character: "ab" gives 0x610 + 0x62 and "`r" gives
  // 0x600 + 0x72, both 0x672. The rest of the two keys is the same, so they stay equal to the end
  // and only comparing the keys themselves tells the entries apart.
  const int32_t First = Resolver.Query("ab", DNSTypeA, 10, 30, "", false);
  const int32_t Second = Resolver.Query("`r", DNSTypeA, 10, 180, "", false);
  EXPECT_NE(First, Second);
  // Questions are read in the order they were asked, so this address goes to "ab" and the next one
  // to "`r".
  AnswerNextWithAddress(IPv4Data(192, 0, 2, 1));
  AnswerNextWithAddress(IPv4Data(192, 0, 2, 2));
  std::string A, B;
  Resolver.GetFirstAnswer(A, DNSTypeA, First);
  Resolver.GetFirstAnswer(B, DNSTypeA, Second);
  EXPECT_EQ(A, "192.0.2.1");
  EXPECT_EQ(B, "192.0.2.2");
  EXPECT_EQ(Resolver.Query("`r", DNSTypeA, 10, 180, "", false), Second);
  // The longer lifetime given here does not extend the stored one: "ab" still expires after its
  // original 30 s, as the resend below shows.
  EXPECT_EQ(Resolver.Query("ab", DNSTypeA, 10, 180, "", false), First);
  EXPECT_TRUE(Sent().empty());

  // The first one expires on its own; the other stays found by its key.
  Clock.AdvanceSeconds(31);
  EXPECT_EQ(Resolver.Query("`r", DNSTypeA, 10, 180, "", false), Second);
  Resolver.Query("ab", DNSTypeA, 10, 30, "", false);
  // Asked once more after "ab" was replaced, since removing and adding an entry with the same hash
  // must not lose the other one.
  EXPECT_EQ(Resolver.Query("`r", DNSTypeA, 10, 180, "", false), Second);
  EXPECT_EQ(Sent(), (std::map<std::string, int>{{"ab", 1}}));
}

TEST_F(DNSResolverTest, WaitForAnswerChecksIn50MsSteps)
{
  const int32_t Id = Resolver.Query("host.example", DNSTypeA, 10, 180, "", false);
  const TAskedQuestion Q = Asked();
  const int32_t Before = Clock.Sleeps();
  EXPECT_FALSE(Resolver.WaitForAnswer(Id, 1));
  EXPECT_EQ(Clock.Sleeps(), Before) << "below 50 ms it checks once without sleeping";
  // 120 ms holds two whole steps of 50 ms; the remaining 20 ms are not slept.
  EXPECT_FALSE(Resolver.WaitForAnswer(Id, 120));
  EXPECT_EQ(Clock.Sleeps(), Before + 2);
  Deliver(AReply(Q.Id, Q.Name, IPv4Data(192, 0, 2, 1)));
  EXPECT_TRUE(Resolver.WaitForAnswer(Id, 1));
  EXPECT_FALSE(Resolver.WaitForAnswer(-1, 1));
}

// A thread waiting for an answer that is told to end stops waiting at its
// next check, so that a stop never waits out a lookup nobody answers.
TEST_F(DNSResolverTest, AWaitingThreadToldToEndStopsWaiting)
{
  const int32_t Id = Resolver.Query("silent.example", DNSTypeA, 10, 180, "", false);
  Asked();
  class TWaiter : public TVThread
  {
  public:
    TWaiter(TDNSResolverThread& Resolver, int32_t Id) : TVThread("TWaiter"), FResolver(Resolver), FId(Id) {}
    // Waits before the fields and the overridden Execute go away, which matters when a failed
    // assertion leaves the test early.
    ~TWaiter() override { WaitFor(); }
    // Stays -1 if Execute never finishes, so that case cannot pass for an unanswered wait, which
    // gives 0.
    std::atomic<int> Result{-1};

  protected:
    // Long enough to be unmistakable: waited out in full, it would count 12000 sleeps.
    void Execute() override { Result = FResolver.WaitForAnswer(FId, 600000) ? 1 : 0; }

  private:
    TDNSResolverThread& FResolver;
    const int32_t FId;
  };
  TWaiter Waiter(Resolver, Id);
  // The stepped clock's sleeps return at once: the wait counts them. It is
  // told to end before it starts, so it checks once and gives up.
  Waiter.Terminate();
  const int32_t Before = Clock.Sleeps();
  ASSERT_TRUE(Waiter.Start());
  Waiter.WaitFor();
  EXPECT_EQ(Waiter.Result.load(), 0);
  EXPECT_EQ(Clock.Sleeps(), Before) << "a terminated thread slept instead of giving up";
  // Not on a terminated thread: the whole time-out is waited.
  EXPECT_FALSE(Resolver.WaitForAnswer(Id, 500));
  // 500 ms in steps of 50 ms.
  EXPECT_EQ(Clock.Sleeps(), Before + 10);
}

TEST(DNSResolverUnitTest, IdsAreDrawnAgainWhileTaken)
{
  TSteppedClock Clock;
  // One word is drawn per try and cut to 15 bits. The first query takes 5; the second refuses 5,
  // then 0x8005 (again 5), then 0x7FFF, and settles on 7. No socket is open, yet queries still get
  // their ids.
  TDrivenResolver Resolver(Clock, ScriptedWords({5, 5, 0x8005, 0x7FFF, 7}));
  EXPECT_EQ(Resolver.Query("a.example", DNSTypeA, 10, 180, "", false), 5);
  EXPECT_EQ(Resolver.Query("b.example", DNSTypeA, 10, 180, "", false), 7)
      << "5 is taken (also as the low 15 bits of 0x8005) and 32767 is never used";
}

TEST(DNSResolverUnitTest, NamesThatCannotGoOnTheWireAreRefused)
{
  TSteppedClock Clock;
  TDrivenResolver Resolver(Clock);
  // An empty label and, below, one of 64 characters, one over the limit of 63. The result -1 lies
  // outside the range of ids, so it cannot be mistaken for one.
  EXPECT_EQ(Resolver.Query("a..example", DNSTypeA, 10, 180, "", false), -1);
  EXPECT_EQ(Resolver.Query(std::string(64, 'x') + ".example", DNSTypeA, 10, 180, "", false), -1);
  EXPECT_FALSE(Resolver.IsAnswered(-1));
}

TEST(DNSResolverUnitTest, TheLeastRecentlyUsedEntryMakesRoom)
{
  TSteppedClock Clock;
  TDrivenResolver Resolver(Clock);
  // Asks and answers with no socket involved: the reply is handed straight to the datagram handler
  // under the id the query returned.
  auto Answered = [&](const std::string& Name)
  {
    const int32_t Id = Resolver.Query(Name, DNSTypeA, 10, 180, "", false);
    Resolver.HandleDatagram(AReply(static_cast<uint16_t>(Id), Name, IPv4Data(192, 0, 2, 1)));
    return Id;
  };
  const int32_t First = Answered("first.example");
  const int32_t Second = Answered("second.example");
  // Starts at 2 because the first two entries are already there, so the table ends up exactly full
  // with nothing pushed out.
  for (int32_t I = 2; I < TDNSResolverThread::MaxEntries; ++I)
    ASSERT_GE(Resolver.Query("n" + std::to_string(I) + ".example", DNSTypeA, 10, 180, "", false), 0);
  // Looking at an entry counts as using it. Without these looks the first two would be the oldest
  // and the next query would push one out. The clock is not advanced here, so the order of use
  // decides, not the time.
  ASSERT_TRUE(Resolver.IsAnswered(First)) << "still there, and now the most recently used";
  ASSERT_TRUE(Resolver.IsAnswered(Second));
  ASSERT_TRUE(Resolver.IsAnswered(First));
  EXPECT_GE(Resolver.Query("last.example", DNSTypeA, 10, 180, "", false), 0);
  EXPECT_TRUE(Resolver.IsAnswered(First));
  EXPECT_TRUE(Resolver.IsAnswered(Second));
  // n2 was the least recently used; n3 goes next.
  EXPECT_GE(Resolver.Query("one.more.example", DNSTypeA, 10, 180, "", false), 0);
  EXPECT_TRUE(Resolver.IsAnswered(First));
  EXPECT_TRUE(Resolver.IsAnswered(Second));
}

TEST(DNSResolverUnitTest, AnUnresolvableNameserverEndsTheThread)
{
  test::TCaptureLog Log;
  TSteppedClock Clock;
  TDrivenResolver Resolver(Clock);
  Resolver.SetNameserver("");
  EXPECT_FALSE(Resolver.OpenSocket());
  // One entry alone: a name that cannot be resolved is logged once, unlike the connect failures in
  // the next test.
  EXPECT_EQ(Log.Entries(), (std::vector<std::pair<TLogSeverity, std::string>>{
                               {lsCritical, "DNS resolver unable to resolve nameserver"}}));
}

TEST(DNSResolverUnitTest, ConnectFailuresAreTriedThirtyTimes)
{
  test::TCaptureLog Log;
  TSteppedClock Clock;
  TDrivenResolver Resolver(Clock);
  // A broadcast address refuses a connect without SO_BROADCAST.
  Resolver.SetNameserver("255.255.255.255");
  EXPECT_FALSE(Resolver.OpenSocket());
  const auto Entries = Log.Entries();
  ASSERT_EQ(Entries.size(), 30u);
  for (const auto& [Severity, Message] : Entries)
  {
    EXPECT_EQ(Severity, lsCritical);
    // Searching back from position 0 can match only at the start, so this compares the beginning
    // and leaves the rest of the message open.
    EXPECT_EQ(Message.rfind("TDNSResolverThread failed to bind socket ", 0), 0u) << Message;
  }
  // Thirty attempts have 29 pauses between them, each made of ten sleeps; there is none after the
  // last attempt.
  EXPECT_EQ(Clock.Sleeps(), 29 * 10) << "1000 ms between attempts, in steps that notice Terminate";
}

// The one test with the real thread, clock and random source: nothing here calls the receive or
// service steps, so the running thread has to do them.
TEST(DNSResolverThreadTest, RunningThreadAnswersQuestions)
{
  test::TScriptedNameserver Server;
  ASSERT_TRUE(Server.Bound());
  TDNSResolverThread Resolver("");
  Resolver.SetNameserver("127.0.0.1");
  Resolver.SetNameserverPort(Server.Port());
  ASSERT_TRUE(Resolver.Start());
  // Asked again (forced) until the thread has its socket and the question
  // gets out; a question asked before that waits for its first retry.
  int32_t Id = -1;
  TAskedQuestion Q;
  // The server is read before each query, so the first round finds nothing and waits 50 ms. Up to
  // 200 rounds give the thread about 10 s to open its socket. Forcing keeps the id the same, so Id
  // fits whichever copy arrived.
  for (int I = 0; I < 200 && !Server.Receive(Q, 50); ++I)
    Id = Resolver.Query("host.example", DNSTypeA, 10, 180, "", true);
  ASSERT_EQ(Q.Name, "host.example");
  Server.Reply(AReply(Q.Id, Q.Name, IPv4Data(192, 0, 2, 5)));
  ASSERT_TRUE(Resolver.WaitForAnswer(Id, 10000));
  std::string Value;
  EXPECT_TRUE(Resolver.GetFirstAnswer(Value, DNSTypeA, Id));
  EXPECT_EQ(Value, "192.0.2.5");
}

} // namespace
} // namespace corvalin
