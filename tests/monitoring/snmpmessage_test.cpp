/*
 * Sends complete request datagrams to HandleSNMPRequest and parses what comes back. The fixture
 * fills a small registry, Handle passes raw bytes in and out, and Ask builds a request, checks
 * that the reply echoes it and returns the parsed reply. An empty reply means that nothing would
 * be sent. The cases cover each request type in v1 and v2c, the size limits, and the input that
 * gets no answer; the counters show how a datagram was classed.
 */
#include "monitoring/snmpmessage.h"
#include "tests/monitoring/snmpagenttestsupport.h"
#include "tests/monitoring/snmptestmessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using test::BuildSNMPRequest;
using test::ParseSNMPResponse;
using test::TTestResponse;

const std::vector<uint32_t> SysDescr{1, 3, 6, 1, 2, 1, 1, 1, 0};
const std::vector<uint32_t>& SysName = test::SysNameName;
// A column without a row number; the fixture appends 1 and 2 to get its two rows.
const std::vector<uint32_t> IfDescr{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};

class SNMPMessageTest : public ::testing::Test
{
protected:
  // These five names are all a walk can reach, in ascending order: sysDescr, sysName, the two
  // ifDescr rows and the Counter64. The cases below count on this order.
  SNMPMessageTest()
  {
    Registry.SetText(MakeSNMPOID(SysDescr), "Corvalin VPN Router");
    Registry.SetText(MakeSNMPOID(SysName), "edge");
    Registry.SetText(ExtendSNMPOID(MakeSNMPOID(IfDescr), {1}), "LAN Interface");
    Registry.SetText(ExtendSNMPOID(MakeSNMPOID(IfDescr), {2}), "WAN/VPN Interface");
    // The value is above 32 bits, so a reply that cut it to 32 would show 0.
    Registry.SetNumber(MakeSNMPOID({1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1}), stCounter64, int64_t{5} << 32);
  }

  std::string Handle(const std::string& Request, size_t Capacity = SNMPMaxDatagram)
  {
    // The buffer has the full size even when Capacity is smaller, so a reply that went past the
    // given capacity would show in the returned length instead of overrunning memory.
    std::vector<uint8_t> Reply(SNMPMaxDatagram);
    const size_t Length =
        HandleSNMPRequest(Registry, "public", reinterpret_cast<const uint8_t*>(Request.data()),
                          Request.size(), Reply.data(), Capacity, &Counters);
    return std::string(reinterpret_cast<const char*>(Reply.data()), Length);
  }
  // On the wire version 0 is v1 and 1 is v2c. The last two fields are the error status and index
  // of a plain request, and the non-repeaters and maximum repetitions of a GetBulk.
  TTestResponse Ask(int64_t Version, uint8_t PDU, const std::vector<std::vector<uint32_t>>& Names,
                    const std::string& Community = "public", int32_t Field1 = 0, int32_t Field2 = 0)
  {
    const std::string Reply = Handle(BuildSNMPRequest(Version, Community, PDU, 4242, Names, Field1, Field2));
    TTestResponse Response = ParseSNMPResponse(Reply);
    // These checks do not stop the test, so the caller still gets the response to examine.
    EXPECT_TRUE(Response.Valid);
    EXPECT_EQ(Response.Version, Version);
    EXPECT_EQ(Response.Community, Community);
    EXPECT_EQ(Response.PDU, stResponse);
    EXPECT_EQ(Response.RequestId, 4242);
    return Response;
  }

  // Shared by all requests of one test and new for the next, so the counters add up over the loops
  // within a test.
  TSNMPRegistry Registry;
  TSNMPCounters Counters;
};

TEST_F(SNMPMessageTest, GetAnswersWithTheStoredValueInBothVersions)
{
  for (int64_t Version : {0, 1})
  {
    const TTestResponse Response = Ask(Version, stGetRequest, {SysDescr});
    EXPECT_EQ(Response.ErrorStatus, 0);
    EXPECT_EQ(Response.ErrorIndex, 0);
    ASSERT_EQ(Response.Bindings.size(), 1u);
    EXPECT_EQ(Response.Bindings[0].Name, SysDescr);
    EXPECT_EQ(Response.Bindings[0].Type, stOctetString);
    EXPECT_EQ(Response.Bindings[0].Content, "Corvalin VPN Router");
  }
  EXPECT_EQ(Counters.InGetRequests.load(), 2u);
  EXPECT_EQ(Counters.OutGetResponses.load(), 2u);
}

// As from a host without an agent: nothing comes back, whatever the PDU,
// and nothing else is counted as processed.
TEST_F(SNMPMessageTest, AWrongCommunityGetsNoReplyAndIsCounted)
{
  // Near misses: another word, one character short, one too many, other case, and a trailing zero
  // byte. The last has an explicit size, as a comparison that stops at the zero would take it for
  // the right one.
  const std::vector<std::string> Communities = {"private", "publi", "publicc", "PUBLIC",
                                                std::string("public\0", 7)};
  for (int64_t Version : {0, 1})
    for (uint8_t PDU : {stGetRequest, stGetNextRequest, stGetBulkRequest, stSetRequest})
      for (const std::string& Community : Communities)
        EXPECT_EQ("", Handle(BuildSNMPRequest(Version, Community, PDU, 4242, {SysDescr})))
            << Version << " " << int(PDU) << " " << Community;
  // Two versions, four PDUs and five communities make 40 refusals.
  EXPECT_EQ(Counters.InBadCommunityNames.load(), 2u * 4u * Communities.size());
  EXPECT_EQ(Counters.InGetRequests.load(), 0u);
  EXPECT_EQ(Counters.InTotalReqVars.load(), 0u);
  EXPECT_EQ(Counters.OutGetResponses.load(), 0u);
  // The right community is still answered after all the refusals.
  EXPECT_EQ(Ask(1, stGetRequest, {SysDescr}).ErrorStatus, 0);
}

TEST_F(SNMPMessageTest, MissingNamesAreErrorsInV1AndExceptionsInV2c)
{
  const std::vector<uint32_t> Missing{1, 3, 6, 1, 9, 9, 9, 0};
  const TTestResponse V1 = Ask(0, stGetRequest, {SysDescr, Missing});
  EXPECT_EQ(V1.ErrorStatus, seNoSuchName);
  // The index counts from 1, so 2 is the second name.
  EXPECT_EQ(V1.ErrorIndex, 2);
  ASSERT_EQ(V1.Bindings.size(), 2u);
  // A v1 error returns no values at all, not even for the name that was found.
  EXPECT_EQ(V1.Bindings[0].Type, stNull);
  EXPECT_EQ(V1.Bindings[1].Type, stNull);

  std::vector<uint32_t> IfDescr99 = IfDescr;
  IfDescr99.push_back(99);
  // The column ifDescr has rows but no row 99, so its instance is missing. Nothing is registered
  // under the other name, so there the object itself is missing.
  const TTestResponse V2 = Ask(1, stGetRequest, {SysDescr, Missing, IfDescr99});
  EXPECT_EQ(V2.ErrorStatus, 0);
  ASSERT_EQ(V2.Bindings.size(), 3u);
  EXPECT_EQ(V2.Bindings[0].Content, "Corvalin VPN Router");
  EXPECT_EQ(V2.Bindings[1].Type, stNoSuchObject);
  EXPECT_EQ(V2.Bindings[1].Name, Missing);
  EXPECT_EQ(V2.Bindings[2].Type, stNoSuchInstance);
}

TEST_F(SNMPMessageTest, GetNextWalksAndEndsPerVersion)
{
  // The starting name need not exist: the answer is the first registered name that sorts after it.
  const TTestResponse First = Ask(1, stGetNextRequest, {{1, 3}});
  ASSERT_EQ(First.Bindings.size(), 1u);
  EXPECT_EQ(First.Bindings[0].Name, SysDescr);

  // The highest name in the registry, so nothing follows it. In v2c the end comes back under the
  // name that was asked; v1 can only report an error.
  const std::vector<uint32_t> Last{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1};
  const TTestResponse V2 = Ask(1, stGetNextRequest, {Last});
  ASSERT_EQ(V2.Bindings.size(), 1u);
  EXPECT_EQ(V2.Bindings[0].Type, stEndOfMibView);
  EXPECT_EQ(V2.Bindings[0].Name, Last);
  const TTestResponse V1 = Ask(0, stGetNextRequest, {Last});
  EXPECT_EQ(V1.ErrorStatus, seNoSuchName);
  EXPECT_EQ(V1.ErrorIndex, 1);

  // A v1 walk returns a Counter64 as it is.
  const TTestResponse Counter = Ask(0, stGetNextRequest, {{1, 3, 6, 1, 2, 1, 31}});
  ASSERT_EQ(Counter.Bindings.size(), 1u);
  EXPECT_EQ(Counter.Bindings[0].Type, stCounter64);
  EXPECT_EQ(Counter.Bindings[0].Number(), uint64_t{5} << 32);
}

TEST_F(SNMPMessageTest, GetBulkRepeatsUntilTheWalkEnds)
{
  // Non-repeater sysDescr; the repeater walks from ifDescr.
  const TTestResponse Walk = Ask(1, stGetBulkRequest, {{1, 3, 6, 1, 2, 1, 1}, IfDescr}, "public", 1, 10);
  EXPECT_EQ(Walk.ErrorStatus, 0);
  // One binding for the non-repeater, then two ifDescr rows, the Counter64 and the end of the
  // view. Only four of the ten allowed repetitions are used.
  ASSERT_EQ(Walk.Bindings.size(), 5u);
  EXPECT_EQ(Walk.Bindings[0].Name, SysDescr);
  EXPECT_EQ(Walk.Bindings[1].Content, "LAN Interface");
  EXPECT_EQ(Walk.Bindings[2].Content, "WAN/VPN Interface");
  EXPECT_EQ(Walk.Bindings[3].Type, stCounter64);
  // The end of the view carries the last name reached, then the bulk stops.
  EXPECT_EQ(Walk.Bindings[4].Type, stEndOfMibView);
  EXPECT_EQ(Walk.Bindings[4].Name, Walk.Bindings[3].Name);

  // Two repeaters alternate in request order.
  const TTestResponse Two = Ask(1, stGetBulkRequest, {SysDescr, IfDescr}, "public", 0, 2);
  // Two repetitions of two repeaters. Each goes on from its own last name: the first from sysName
  // to the first ifDescr row, the second from that row to the next.
  ASSERT_EQ(Two.Bindings.size(), 4u);
  EXPECT_EQ(Two.Bindings[0].Name, SysName);
  EXPECT_EQ(Two.Bindings[1].Content, "LAN Interface");
  EXPECT_EQ(Two.Bindings[2].Content, "LAN Interface");
  EXPECT_EQ(Two.Bindings[3].Content, "WAN/VPN Interface");

  // Negative counts count as 0.
  const TTestResponse None = Ask(1, stGetBulkRequest, {SysDescr}, "public", -5, -5);
  // With no non-repeaters the name counts as a repeater, and with no repetitions a repeater yields
  // nothing.
  EXPECT_TRUE(None.Bindings.empty());
}

TEST_F(SNMPMessageTest, AHugeGetBulkIsBoundedByTheReplySize)
{
  // More rows than one datagram can hold, so that the size ends the reply and not the end of the
  // column.
  for (uint32_t I = 1; I <= 3000; ++I)
    Registry.SetNumber(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 10, I}), stCounter32, I);
  const std::string Reply = Handle(
      BuildSNMPRequest(1, "public", stGetBulkRequest, 1, {{1, 3, 6, 1, 2, 1, 2, 2, 1, 10}}, 0, 2147483647));
  ASSERT_FALSE(Reply.empty());
  EXPECT_LE(Reply.size(), SNMPMaxDatagram);
  const TTestResponse Response = ParseSNMPResponse(Reply);
  ASSERT_TRUE(Response.Valid);
  EXPECT_EQ(Response.ErrorStatus, 0);
  // Loose bounds: a good number of rows went in, but not all.
  EXPECT_GT(Response.Bindings.size(), 50u);
  EXPECT_LT(Response.Bindings.size(), 3000u);
  // In order, from the first row on.
  for (size_t I = 0; I < Response.Bindings.size(); ++I)
    EXPECT_EQ(Response.Bindings[I].Name.back(), I + 1);
  // Whatever is left over would not have fit.
  EXPECT_GT(Reply.size() + 20, SNMPMaxDatagram);
}

TEST_F(SNMPMessageTest, GetAndGetNextThatDoNotFitAnswerTooBig)
{
  // Each text fits in a reply alone, as the end of this test shows, but the two together do not.
  Registry.SetText(MakeSNMPOID({1, 3, 6, 1, 2, 1, 1, 4, 0}), std::string(1500, 'c'));
  Registry.SetText(MakeSNMPOID({1, 3, 6, 1, 2, 1, 1, 6, 0}), std::string(1500, 'l'));
  for (uint8_t PDU : {stGetRequest, stGetNextRequest})
  {
    // GetNext has to ask for names just before the two long texts: 1.3.0 leads to 1.4.0 and 1.5.0
    // to 1.6.0, so both PDUs meet the same values.
    const std::vector<std::vector<uint32_t>> Names =
        PDU == stGetRequest
            ? std::vector<std::vector<uint32_t>>{{1, 3, 6, 1, 2, 1, 1, 4, 0}, {1, 3, 6, 1, 2, 1, 1, 6, 0}}
            : std::vector<std::vector<uint32_t>>{{1, 3, 6, 1, 2, 1, 1, 3, 0}, {1, 3, 6, 1, 2, 1, 1, 5, 0}};
    for (int64_t Version : {0, 1})
    {
      const TTestResponse Response = Ask(Version, PDU, Names);
      EXPECT_EQ(Response.ErrorStatus, seTooBig);
      // No single binding is to blame, so the index is 0; both names come back with their values
      // left out.
      EXPECT_EQ(Response.ErrorIndex, 0);
      ASSERT_EQ(Response.Bindings.size(), 2u);
      EXPECT_EQ(Response.Bindings[0].Type, stNull);
    }
  }
  // One of them alone fits.
  const TTestResponse One = Ask(1, stGetRequest, {{1, 3, 6, 1, 2, 1, 1, 4, 0}});
  EXPECT_EQ(One.ErrorStatus, 0);
  EXPECT_EQ(One.Bindings[0].Content.size(), 1500u);
}

TEST_F(SNMPMessageTest, SetIsRefusedAndChangesNothing)
{
  const TTestResponse V2 = Ask(1, stSetRequest, {SysName});
  // Version 1 has no such error code, so there the same refusal is reported as noSuchName.
  EXPECT_EQ(V2.ErrorStatus, seNoAccess);
  EXPECT_EQ(V2.ErrorIndex, 0);
  const TTestResponse V1 = Ask(0, stSetRequest, {SysName});
  EXPECT_EQ(V1.ErrorStatus, seNoSuchName);
  EXPECT_EQ(V1.ErrorIndex, 0);
  const TTestResponse After = Ask(1, stGetRequest, {SysName});
  EXPECT_EQ(After.Bindings[0].Content, "edge");
}

TEST_F(SNMPMessageTest, MalformedDatagramsGetNoReply)
{
  // The unchanged request is answered, so a missing reply below comes from the one thing altered
  // in each case.
  const std::string Good = BuildSNMPRequest(1, "public", stGetRequest, 7, {SysDescr});
  ASSERT_FALSE(Handle(Good).empty());
  std::string ThreeOctetLength = Good;
  // Writes the same length with three length octets instead of one. The sizes would still agree,
  // so only the longer form can be the reason for the refusal.
  ThreeOctetLength.replace(0, 2, std::string("\x30\x83\x00\x00", 4) + std::string(1, Good[1]));
  // The last argument replaces the value bytes of the binding, here with a well-formed type that
  // requests may not carry.
  const std::string Counter64Value =
      BuildSNMPRequest(1, "public", stGetRequest, 7, {SysDescr}, 0, 0, std::string("\x46\x01\x01", 3));
  const std::string EmptyString =
      BuildSNMPRequest(1, "public", stSetRequest, 7, {SysDescr}, 0, 0, std::string("\x04\x00", 2));
  const std::string NullWithContent =
      BuildSNMPRequest(1, "public", stGetRequest, 7, {SysDescr}, 0, 0, std::string("\x05\x01\x00", 3));
  const struct
  {
    const char* What;
    std::string Bytes;
  } Cases[] = {
      {"empty", ""},
      {"truncated", Good.substr(0, Good.size() - 1)},
      {"trailing bytes", Good + std::string(1, '\0')},
      {"three length octets", ThreeOctetLength},
      {"version 2", BuildSNMPRequest(2, "public", stGetRequest, 7, {SysDescr})},
      {"version 3", BuildSNMPRequest(3, "public", stGetRequest, 7, {SysDescr})},
      {"empty community", BuildSNMPRequest(1, "", stGetRequest, 7, {SysDescr})},
      {"response PDU", BuildSNMPRequest(1, "public", stResponse, 7, {SysDescr})},
      {"trap PDU", BuildSNMPRequest(0, "public", stTrap, 7, {SysDescr})},
      {"inform PDU", BuildSNMPRequest(1, "public", stInformRequest, 7, {SysDescr})},
      {"v2 trap PDU", BuildSNMPRequest(1, "public", 0xA7, 7, {SysDescr})},
      {"Counter64 value", Counter64Value},
      {"empty value", EmptyString},
      {"NULL with content", NullWithContent},
      {"not a sequence", std::string("\x04\x02\x00\x00", 4)},
  };
  for (const auto& Case : Cases)
    EXPECT_TRUE(Handle(Case.Bytes).empty()) << Case.What;
  // At least the cases with versions 2 and 3.
  EXPECT_GE(Counters.InBadVersions.load(), 2u);
  EXPECT_GE(Counters.InASNParseErrs.load(), 5u);
}

TEST_F(SNMPMessageTest, TheReplyNeverPassesTheGivenCapacity)
{
  // A walk from the top with many repetitions, so that the reply fills whatever space it gets.
  const std::string Request = BuildSNMPRequest(1, "public", stGetBulkRequest, 1, {{1, 3}}, 0, 100);
  for (size_t Capacity : {size_t{0}, size_t{20}, size_t{60}, size_t{200}})
  {
    const std::string Reply = Handle(Request, Capacity);
    EXPECT_LE(Reply.size(), Capacity);
    // No reply is fine when the space is too small, but one that is sent must be whole and not cut
    // off at the limit.
    if (!Reply.empty())
    {
      EXPECT_TRUE(ParseSNMPResponse(Reply).Valid);
    }
  }
}

} // namespace
} // namespace corvalin
