/*
 * Checks how DNS questions are built and how replies are parsed, without a network. The first
 * tests cover big-endian words, reverse names, name encoding and the query datagram. The others
 * assemble replies with TDNSMessage and pass them to ParseDNSReply together with the id, name and
 * type that were asked, then compare the status and the answer lines, which hold the record type,
 * a space and the value.
 */
#include "foundation/dnspacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/foundation/dnstestserver.h"

namespace corvalin
{
namespace
{

using test::IPv4Data;
using test::Long;
using test::Pointer;
using test::QuestionOffset;
using test::TDNSMessage;
using test::WireName;
using test::Word;

TEST(DNSPacketTest, BigEndianWords)
{
  EXPECT_EQ(WordToBigEndianStr(0x1234), std::string("\x12\x34"));
  EXPECT_EQ(WordToBigEndianStr(0), std::string(2, '\0'));
  const std::string P("\x12\x34\x56", 3);
  // Positions count from 1, so position 1 yields the first two bytes. Bytes outside the string
  // read as 0 on either side: position 0 pairs a missing byte with 0x12 and gives 0x0012.
  EXPECT_EQ(GetBigEndianWord(P, 1), 0x1234);
  EXPECT_EQ(GetBigEndianWord(P, 2), 0x3456);
  EXPECT_EQ(GetBigEndianWord(P, 3), 0x5600) << "a byte past the end reads as 0";
  EXPECT_EQ(GetBigEndianWord(P, 4), 0);
  EXPECT_EQ(GetBigEndianWord(P, 0), 0x0012);
  EXPECT_EQ(GetBigEndianWord(P, -7), 0);
}

TEST(DNSPacketTest, QueryNames)
{
  struct TCase
  {
    const char* Name;
    const char* Zone;
    const char* Expected;
  };
  // IPv4 addresses are reversed by octet and IPv6 addresses by hex digit, with all 32 digits
  // written out. A zone, when given, replaces in-addr.arpa or ip6.arpa. Text that is no address
  // passes through unchanged and its zone is ignored.
  const TCase Cases[] = {
      {"10.1.2.3", "", "3.2.1.10.in-addr.arpa"},
      {"10.1.2.3", "Z", "3.2.1.10.Z"},
      {"192.0.2.7", "", "7.2.0.192.in-addr.arpa"},
      {"2001:db8::1", "", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
      {"::1", "rev.example", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.rev.example"},
      {"host.example", "", "host.example"},
      {"host.example", "Z", "host.example"},
      {"", "", ""},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(DNSQueryName(C.Name, C.Zone), C.Expected) << C.Name << " / " << C.Zone;
}

TEST(DNSPacketTest, NameEncoding)
{
  const std::string L63(63, 'a');
  const std::string L64(64, 'a');
  struct TCase
  {
    std::string Name;
    std::string Expected; // empty: refused
  };
  // The empty name and a single dot both mean the root, one zero byte. One trailing dot is
  // allowed, so a.bc. equals a.bc, but any other empty label refuses the name. A label may have 63
  // bytes, not 64.
  const TCase Cases[] = {
      {"", std::string(1, '\0')},
      {".", std::string(1, '\0')},
      {"a.bc", std::string("\1a\2bc\0", 6)},
      {"a.bc.", std::string("\1a\2bc\0", 6)},
      {"a..bc", ""},
      {".a", ""},
      {"a..", ""},
      {L63 + ".b", "\x3f" + L63 + std::string("\1b\0", 3)},
      {L64 + ".b", ""},
      // 3 labels of 63 and one of 61: 255 bytes with the zero byte.
      {L63 + "." + L63 + "." + L63 + "." + std::string(61, 'c'), "keep"},
      {L63 + "." + L63 + "." + L63 + "." + std::string(62, 'c'), ""},
  };
  for (const TCase& C : Cases)
  {
    const std::string Wire = EncodeDNSName(C.Name);
    // This marker stands for a name that must be accepted and is checked by size alone: 3 * 64 +
    // 62 + 1 = 255. The row after it has one letter more, would need 256 and is refused.
    if (C.Expected == "keep")
    {
      EXPECT_EQ(Wire.size(), 255u);
    }
    else
      EXPECT_EQ(Wire, C.Expected) << C.Name;
  }
}

TEST(DNSPacketTest, QueryDatagram)
{
  // The header is six words: the id, the flags with only recursion desired set, one question and
  // three zero counts. After the name come type 12, PTR, and class 1, Internet.
  const std::string Expected = Word(0xABCD) + Word(0x0100) + Word(1) + Word(0) + Word(0) + Word(0) +
                               WireName("3.2.1.10.in-addr.arpa") + Word(12) + Word(1);
  EXPECT_EQ(BuildDNSQuery(0xABCD, "3.2.1.10.in-addr.arpa", 12), Expected);
  // A name that cannot be encoded gives an empty datagram and not a partial one.
  EXPECT_EQ(BuildDNSQuery(1, "a..b", 1), "");
}

// Replies to the question (0x1234, host.example, A) and what comes of them.
struct TReplyCase
{
  const char* What;
  std::string Datagram;
  TDNSReplyStatus Status;
  // Compared only when Status is drAccepted. A record whose value could not be read still has its
  // line, with nothing after the space.
  std::vector<std::string> Answers;
};

constexpr uint16_t Id = 0x1234;

// 0x8180 marks a reply with recursion desired and available and no error. The low four bits are
// the response code, so 0x8183 is NXDOMAIN; 0x0180 clears the top bit, which makes the message a
// query.
TDNSMessage Reply(uint16_t Flags = 0x8180)
{
  TDNSMessage M(Id, Flags);
  M.Question("host.example", DNSTypeA);
  return M;
}

// Shortens a message to test truncation. The plain Reply() has 30 bytes: 12 of header, 14 of name
// and 4 of type and class. A cut to 20 therefore ends inside the name, and a cut to 28 just before
// the class.
std::string Cut(std::string S, size_t Length)
{
  S.resize(Length);
  return S;
}

// A reply whose first record (of another name, so skipped) carries in its
// data a chain of Count pointers, each to the one before it and the first to
// the question name; its second record's owner points at the last of them,
// so reading that owner follows Count + 1 pointers.
std::string ThroughPointers(int Count)
{
  // Offset of the first record's data: the 30 bytes of header and question, 5 for the owner name,
  // and 10 for type, class, time to live and data length, so 45.
  const size_t Base = Reply().Bytes().size() + WireName("pad").size() + 10;
  std::string Chain;
  uint16_t Previous = QuestionOffset;
  for (int I = 0; I < Count; ++I)
  {
    // Each pointer takes two bytes and aims backwards, because a forward one would be refused for
    // its direction and not for the length of the chain. With a Count of 2, the pointer at 45
    // leads to the question and the one at 47 leads to 45; the owner of the second record then
    // points at 47.
    const auto Here = static_cast<uint16_t>(Base + Chain.size());
    Chain += Pointer(Previous);
    Previous = Here;
  }
  return Reply()
      .Answer(WireName("pad"), 10, Chain)
      .Answer(Pointer(Previous), 1, IPv4Data(192, 0, 2, 7))
      .Bytes();
}

// The order of the checks shows in the statuses. A message with an error code may leave out the
// question and is still accepted, provided the header is complete and the id matches; without an
// error code, a bare header is too short. Otherwise there must be exactly one question, equal to
// the one asked in name, type and class, with letter case ignored in the name.
std::vector<TReplyCase> ReplyCases()
{
  const std::string A7 = IPv4Data(192, 0, 2, 7);
  // A CNAME target becomes the next name to look for, so records owned by it are taken, while the
  // same owner without a CNAME leading to it is skipped. Damage inside a name, such as a pointer
  // to itself or forward, an overlong label or more than 255 bytes, rejects the whole reply.
  // Damage to a record's length is milder: a cut header ends the list and keeps the earlier
  // answers, and data that is too short or runs past the end leaves an empty value.
  std::vector<TReplyCase> Cases = {
      {"A through a pointer",
       Reply().Answer(Pointer(QuestionOffset), 1, A7).Bytes(),
       drAccepted,
       {"1 192.0.2.7"}},
      {"names compare in any case",
       TDNSMessage(Id).Question("HOST.Example", 1).Answer(WireName("host.EXAMPLE"), 1, A7).Bytes(),
       drAccepted,
       {"1 192.0.2.7"}},
      {"CNAME chain",
       Reply()
           .Answer(Pointer(QuestionOffset), 5, WireName("alias.example"))
           .Answer(WireName("alias.example"), 5, WireName("final.example"))
           .Answer(WireName("final.example"), 1, IPv4Data(10, 0, 0, 1))
           .Bytes(),
       drAccepted,
       {"5 alias.example", "5 final.example", "1 10.0.0.1"}},
      {"records of other names are skipped",
       Reply()
           .Answer(WireName("other.example"), 1, IPv4Data(6, 6, 6, 6))
           .Answer(Pointer(QuestionOffset), 1, A7)
           .Answer(WireName("alias.example"), 1, IPv4Data(6, 6, 6, 6))
           .Bytes(),
       drAccepted,
       {"1 192.0.2.7"}},
      {"no answers", Reply().Bytes(), drAccepted, {}},
      {"NXDOMAIN", Reply(0x8183).Bytes(), drAccepted, {}},
      {"13 bytes", Cut(Reply().Bytes(), 13), drTooShort, {}},
      {"QR bit clear", Reply(0x0180).Answer(Pointer(QuestionOffset), 1, A7).Bytes(), drNotAReply, {}},
      {"another id", TDNSMessage(Id + 1).Question("host.example", 1).Bytes(), drWrongId, {}},
      {"another name", TDNSMessage(Id).Question("host.example.evil", 1).Bytes(), drWrongQuestion, {}},
      {"another type", TDNSMessage(Id).Question("host.example", 28).Bytes(), drWrongQuestion, {}},
      {"another class", TDNSMessage(Id).Question("host.example", 1, 3).Bytes(), drWrongQuestion, {}},
      {"no question", TDNSMessage(Id).Answer(WireName("host.example"), 1, A7).Bytes(), drWrongQuestion, {}},
      {"REFUSED without the question", TDNSMessage(Id, 0x8185).Bytes(), drAccepted, {}},
      {"SERVFAIL without the question", TDNSMessage(Id, 0x8182).Bytes(), drAccepted, {}},
      {"error of another id without the question", TDNSMessage(Id + 1, 0x8185).Bytes(), drWrongId, {}},
      {"error header cut to 11 bytes", Cut(TDNSMessage(Id, 0x8185).Bytes(), 11), drTooShort, {}},
      {"bare header without an error", TDNSMessage(Id).Bytes(), drTooShort, {}},
      {"two questions",
       TDNSMessage(Id).Question("host.example", 1).Question("host.example", 1).Bytes(),
       drWrongQuestion,
       {}},
      {"question cut", Cut(Reply().Bytes(), 20), drMalformed, {}},
      {"question type cut", Cut(Reply().Bytes(), 28), drMalformed, {}},
      {"owner points to itself",
       Reply().Raw(Pointer(30) + Word(1) + Word(1) + Long(1) + Word(4) + A7).AnswerCount(1).Bytes(),
       drMalformed,
       {}},
      {"owner points forward",
       Reply().Raw(Pointer(40) + Word(1) + Word(1) + Long(1) + Word(4) + A7).AnswerCount(1).Bytes(),
       drMalformed,
       {}},
      {"owner points past the end",
       Reply().Raw(Pointer(0x3FFF) + Word(1) + Word(1) + Long(1) + Word(4) + A7).AnswerCount(1).Bytes(),
       drMalformed,
       {}},
      {"label of 64 bytes",
       Reply().Answer(Pointer(QuestionOffset), 5, "\x40" + std::string(64, 'x') + '\0').Bytes(),
       drMalformed,
       {}},
      {"reserved label type 0x80",
       Reply().Answer(Pointer(QuestionOffset), 12, std::string("\x80\x01x\0", 4)).Bytes(),
       drMalformed,
       {}},
      {"name over 255 bytes",
       Reply()
           .Answer(Pointer(QuestionOffset), 5,
                   WireName(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                            "." + std::string(63, 'd')))
           .Bytes(),
       drMalformed,
       {}},
      {"data longer than the datagram",
       Reply()
           .Raw(Pointer(QuestionOffset) + Word(1) + Word(1) + Long(1) + Word(100) + A7)
           .AnswerCount(1)
           .Bytes(),
       drAccepted,
       {"1 "}},
      {"record header cut",
       Reply()
           .Answer(Pointer(QuestionOffset), 1, A7)
           .Raw(Pointer(QuestionOffset) + Word(1))
           .AnswerCount(2)
           .Bytes(),
       drAccepted,
       {"1 192.0.2.7"}},
      {"more answers counted than present",
       Reply().Answer(Pointer(QuestionOffset), 1, A7).AnswerCount(65535).Bytes(),
       drAccepted,
       {"1 192.0.2.7"}},
      {"A of 2 bytes", Reply().Answer(Pointer(QuestionOffset), 1, "\1\2").Bytes(), drAccepted, {"1 "}},
      {"CNAME cut by its data length",
       Reply().Answer(Pointer(QuestionOffset), 5, WireName("alias.example").substr(0, 8)).Bytes(),
       drAccepted,
       {"5 "}},
  };
  // The owner's own pointer adds one to the chain, so DNSMaxPointers - 1 in the data reaches the
  // limit exactly and is still accepted. The next case goes one over it.
  Cases.push_back({"16 pointers in a row", ThroughPointers(DNSMaxPointers - 1), drAccepted, {"1 192.0.2.7"}});
  Cases.push_back({"17 pointers in a row", ThroughPointers(DNSMaxPointers), drMalformed, {}});
  return Cases;
}

TEST(DNSPacketTest, RepliesAreCheckedAndBounded)
{
  for (const TReplyCase& C : ReplyCases())
  {
    // A fresh object for each case, so answers from an earlier reply cannot make a later one pass.
    TDNSReply Reply;
    EXPECT_EQ(ParseDNSReply(C.Datagram, Id, "host.example", DNSTypeA, Reply), C.Status) << C.What;
    if (C.Status == drAccepted)
    {
      EXPECT_EQ(Reply.Answers, C.Answers) << C.What;
    }
  }
}

TEST(DNSPacketTest, ResponseCodeOfAnAcceptedReply)
{
  // Used for both calls on purpose of the checks below: the second parse must replace the code 3
  // with 2.
  TDNSReply R;
  ASSERT_EQ(ParseDNSReply(Reply(0x8183).Bytes(), Id, "host.example", DNSTypeA, R), drAccepted);
  EXPECT_EQ(R.ResponseCode, 3);
  // Answers that come with an error code are not taken.
  ASSERT_EQ(ParseDNSReply(Reply(0x8182).Answer(Pointer(QuestionOffset), 1, IPv4Data(1, 2, 3, 4)).Bytes(), Id,
                          "host.example", DNSTypeA, R),
            drAccepted);
  EXPECT_EQ(R.ResponseCode, 2);
  EXPECT_TRUE(R.Answers.empty());
}

TEST(DNSPacketTest, ValuesByRecordType)
{
  struct TCase
  {
    uint16_t Type;
    std::string Data;
    std::string Line;
  };
  const std::string Target = WireName("target.example");
  // Values with several fields are joined by commas. The strings of type 16 are joined with
  // nothing between them, so abc, an empty string and def give abcdef. Types 10, 11 and 99 yield
  // an empty value whatever their data.
  const TCase Cases[] = {
      {28, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01", "28 2001:db8::1"},
      {12, WireName("name.example"), "12 name.example"},
      {2, Pointer(QuestionOffset), "2 host.example"},
      {6,
       WireName("ns.example") + WireName("admin.example") + Long(1) + Long(2) + Long(3) + Long(4) + Long(5),
       "6 ns.example,admin.example,1,2,3,4,5"},
      {13, std::string("\3cpu\2os"), "13 cpu,os"},
      {14, WireName("a.example") + WireName("b.example"), "14 a.example,b.example"},
      {15, Word(10) + WireName("mail.example"), "15 10,mail.example"},
      {16, std::string("\3abc\0\3def", 9), "16 abcdef"},
      {26, Word(5) + WireName("a.x") + WireName("b.x"), "26 5,a.x,b.x"},
      {27, WireName("a") + WireName("b") + WireName("c"), "27 a,b,c"},
      {33, Word(1) + Word(2) + Word(443) + Target, "33 1,2,443,target.example"},
      {10, "opaque", "10 "},
      {11, "opaque", "11 "},
      {99, "", "99 "},
      {15, Word(10), "15 "}, // the name is missing: the value is empty
  };
  for (const TCase& C : Cases)
  {
    TDNSReply R;
    // The question carries the row's type too, since a reply to another type would be refused
    // before its records are read.
    const std::string D = TDNSMessage(Id)
                              .Question("host.example", C.Type)
                              .Answer(Pointer(QuestionOffset), C.Type, C.Data)
                              .Bytes();
    ASSERT_EQ(ParseDNSReply(D, Id, "host.example", C.Type, R), drAccepted) << C.Line;
    EXPECT_EQ(R.Answers, std::vector<std::string>{C.Line});
  }
}

TEST(DNSPacketTest, ReverseQuestionMatchesItsReply)
{
  // With no zone this becomes 3.2.1.10.in-addr.arpa. The reply repeats it in capitals and must
  // still match, because DNS names compare without regard to case.
  const std::string Name = DNSQueryName("10.1.2.3", "");
  TDNSReply R;
  const std::string D = TDNSMessage(7)
                            .Question("3.2.1.10.IN-ADDR.ARPA", 12)
                            .Answer(Pointer(QuestionOffset), 12, WireName("peer.example"))
                            .Bytes();
  ASSERT_EQ(ParseDNSReply(D, 7, Name, DNSTypePTR, R), drAccepted);
  EXPECT_EQ(R.Answers, std::vector<std::string>{"12 peer.example"});
}

} // namespace
} // namespace corvalin
