/*
 * Checks which host names and addresses a DNS record accepts, and that a refusal leaves the old
 * value in place and is logged. The same rules are tried on several ways in: adding an item,
 * changing an existing record, and loading settings from XML. Most tests build a collection, call
 * Loaded on it and then add records, with a TCaptureLog in place beforehand where messages are
 * compared. The last test fills the list to its limit.
 */
#include "appliance/dnsrecords.h"

#include "tests/appliance/settingsxml.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalin::test
{
namespace
{

// Returns null when the collection refuses the name, and sets no address in that case. A refused
// address does not show in the result: the record is returned without it.
TDNSRecord* AddRecord(TDNSRecordCollection& Records, const std::string& Name, const std::string& Address)
{
  auto* Record = static_cast<TDNSRecord*>(Records.AddNewItem(Name, true));
  if (Record)
    Record->SetIPAddress(Address);
  return Record;
}

// Every road that names a record takes the same names and refuses the same
// ones: AddItem, the Hostname setter of an existing record, and the loader.
struct TNameCase
{
  std::string Name;
  bool Taken;
};

// 63 characters is the longest label DNS allows, so 64 is the first length refused. Underscores
// pass. Line breaks, tabs and # are refused; in a hosts file they would end the line, split the
// name or start a comment.
const TNameCase NameCases[] = {
    {"printer", true},
    {"srv-01.office.example_lan", true},
    {std::string(63, 'a'), true},
    {std::string(64, 'a'), false},
    {"", false},
    {"my host", false},
    {"bad\nname", false},
    {"bad\rname", false},
    {"a;b", false},
    {"\"quoted\"", false},
    {"{brace}", false},
    {"tab\tname", false},
    {"x#y", false},
    {"caf\xc3\xa9", false},
};

TEST(DNSRecords, EveryRoadChecksTheHostName)
{
  for (const TNameCase& Case : NameCases)
  {
    // Names the case in each failure message, since the same assertions run for all names.
    SCOPED_TRACE(Case.Name);
    {
      TCaptureLog Captured;
      TDNSRecordCollection Records;
      Records.Loaded();
      Records.SetAddItem(Case.Name);
      ASSERT_EQ(Case.Taken ? 1 : 0, Records.Count());
      if (Case.Taken)
        EXPECT_EQ(Case.Name, Records.Items(0)->GetHostname());
      else
        EXPECT_FALSE(Captured.Messages().empty());
    }
    {
      TCaptureLog Captured;
      TDNSRecordCollection Records;
      Records.Loaded();
      TDNSRecord* Record = AddRecord(Records, "old", "192.168.1.5");
      ASSERT_NE(nullptr, Record);
      Record->SetHostname(Case.Name);
      // A refused name leaves "old" in place. The object name must follow the host name either
      // way, because the collection finds its records by it.
      EXPECT_EQ(Case.Taken ? Case.Name : "old", Record->GetHostname());
      EXPECT_EQ(Record->GetHostname(), Record->GetObjectName());
      // The empty name is also refused, but this wording is not expected for it.
      if (!Case.Taken && !Case.Name.empty())
      {
        EXPECT_TRUE(Captured.Contains("This DNS record can not be created as it is not a valid Hostname: "));
      }
    }
    {
      // A stored file whose record name was edited by hand.
      TCaptureLog Captured;
      TDNSRecordCollection Source;
      Source.Loaded();
      AddRecord(Source, "placeholder", "10.0.0.9");
      std::string Text = SettingsToXML(Source, "DNSRECORDS");
      // Replaces each occurrence, because the name may be stored more than once; 11 is the length
      // of "placeholder". The loop ends only because no name in the table contains that word.
      for (size_t At; (At = Text.find("placeholder")) != std::string::npos;)
        Text.replace(At, 11, Case.Name);
      TDNSRecordCollection Records;
      LoadSettingsXML(Records, "DNSRECORDS", Text);
      // Loading differs from adding: a bad name does not drop the record. It stays in the list,
      // invalid and without a host name, and keeps its address.
      ASSERT_EQ(1, Records.Count());
      TDNSRecord* Record = Records.Items(0);
      EXPECT_EQ(Case.Taken, Record->IsValid());
      EXPECT_EQ(Case.Taken ? Case.Name : "", Record->GetHostname());
      EXPECT_EQ("10.0.0.9", Record->GetIPAddress());
    }
  }
}

TEST(DNSRecords, PrinterShowsNameAndAddress)
{
  TDNSRecordCollection Records;
  Records.Loaded();
  // Add creates a record without name or address. It shows a general title and is not valid until
  // it is filled in.
  auto* Fresh = static_cast<TDNSRecord*>(Records.Add());
  EXPECT_EQ("DNS Record", Fresh->GetVisibleName());
  EXPECT_FALSE(Fresh->IsValid());
  TDNSRecord* Printer = AddRecord(Records, "printer", "192.168.1.20");
  ASSERT_NE(nullptr, Printer);
  EXPECT_EQ("printer - 192.168.1.20", Printer->GetVisibleName());
  Printer->SetHostname("laser");
  EXPECT_EQ("laser", Printer->GetObjectName());
  EXPECT_EQ("laser - 192.168.1.20", Printer->GetVisibleName());
  // The lookup ignores letter case and already knows the new name, so a rename takes effect in the
  // collection as well.
  EXPECT_EQ(Printer, Records.FindItem("LASER"));
}

TEST(DNSRecords, RefusalsKeepTheRecordAndSayWhy)
{
  struct TCase
  {
    const char* What;
    std::string Address;
    std::string Line;
  };
  // An empty Line marks an address that is accepted. The trailing blank is refused, not trimmed,
  // and the line break appears in the log as a question mark, so that an entered value cannot
  // start a log line of its own.
  const TCase Cases[] = {
      {"empty address", "", "This DNS record can not be created as it is not a valid IP address: "},
      {"trailing blank", "192.168.1.20 ",
       "This DNS record can not be created as it is not a valid IP address: "},
      {"out of range", "192.168.1.256",
       "This DNS record can not be created as it is not a valid IP address: "},
      {"line break", "10.0.0.1\n10.0.0.2",
       "This DNS record can not be created as it is not a valid IP address: 10.0.0.1?10.0.0.2"},
      {"IPv6", "fd00::20", ""},
      {"IPv4", "10.1.2.3", ""},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.What);
    TCaptureLog Captured;
    TDNSRecordCollection Records;
    Records.Loaded();
    TDNSRecord* Record = AddRecord(Records, "printer", "192.168.1.20");
    // An accepted address must raise the change count and a refused one must leave it alone, so a
    // refusal does not look like a modified setting.
    const int32_t Before = Record->GetChangeCount();
    Record->SetIPAddress(Case.Address);
    if (Case.Line.empty())
    {
      EXPECT_EQ(Case.Address, Record->GetIPAddress());
      EXPECT_GT(Record->GetChangeCount(), Before);
      continue;
    }
    EXPECT_EQ("192.168.1.20", Record->GetIPAddress());
    EXPECT_EQ(Before, Record->GetChangeCount());
    ASSERT_EQ(1u, Captured.Entries().size());
    EXPECT_EQ(lsError, Captured.Entries()[0].first);
    EXPECT_EQ(Case.Line, Captured.Entries()[0].second.substr(0, Case.Line.size()));
  }
}

TEST(DNSRecords, DuplicatesAreRefusedOnBothRoads)
{
  TCaptureLog Captured;
  TDNSRecordCollection Records;
  Records.Loaded();
  AddRecord(Records, "printer", "192.168.1.20");
  TDNSRecord* Server = AddRecord(Records, "server", "192.168.1.30");

  // Names are compared without regard to letter case, so PRINTER collides with printer. Nothing is
  // added for a duplicate or an empty name, and the result is null for both.
  EXPECT_EQ(nullptr, Records.AddNewItem("PRINTER", true));
  EXPECT_EQ(nullptr, Records.AddNewItem("", true));
  Server->SetHostname("Printer");
  EXPECT_EQ(2, Records.Count());
  EXPECT_EQ("server", Server->GetHostname());
  EXPECT_EQ(
      (std::vector<std::string>{
          "This DNS record can not be created as there already is a DNS record with the Hostname: PRINTER",
          "This DNS record can not be created as the hostname given is illegal.",
          "This DNS record can not be created as there already is a DNS record with the hostname: Printer"}),
      Captured.Messages());

  // A change of letter case only is the same record.
  Server->SetHostname("Server");
  EXPECT_EQ("Server", Server->GetHostname());
}

TEST(DNSRecords, TheListIsBounded)
{
  TCaptureLog Captured;
  TDNSRecordCollection Records;
  Records.Loaded();
  Records.BeginUpdate();
  // The names h0, h1 and so on are all different, so the refusal after the loop can come only from
  // the limit and not from a duplicate.
  for (int32_t I = 0; I < TDNSRecordCollection::MaxRecords; ++I)
    ASSERT_NE(nullptr, Records.AddNewItem("h" + std::to_string(I), false));
  Records.EndUpdate();
  EXPECT_EQ(nullptr, Records.AddNewItem("onemore", true));
  EXPECT_EQ(TDNSRecordCollection::MaxRecords, Records.Count());
  EXPECT_TRUE(Captured.Contains("most records allowed (5000)"));
}

} // namespace
} // namespace corvalin::test
