/*
 * Follows an interface table through the events it raises. Each test adds or removes addresses by
 * VLAN id, with a fake kernel supplying indexes, and compares the recorded events with the
 * expected sequence. Interfaces have no add call here: they come and go with their addresses, and
 * a changed kernel index is found by an explicit refresh.
 */
#include "dynamicrouting/zebrainterfacetable.h"
#include "tests/dynamicrouting/zebrafakekernel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

TIPv4orV6Address InterfaceTestAddress(const char* Text)
{
  TIPv4orV6Address Address{};
  StrToAddress(Text, Address);
  return Address;
}

// The table with every event written down as "interface+ eth0.12",
// "address- 10.0.12.1/24".
struct TInterfaceTableTrace
{
  // The callbacks capture this, so a trace must stay where it was built. Table is constructed from
  // Kernel and keeps asking it afterwards, which is why Kernel is declared first and why a later
  // change to it shows up in a refresh.
  TInterfaceTableTrace() : Table("eth0", Kernel)
  {
    Table.SetOnInterfaceAdded([this](TZebraInterfaceEntry& Entry)
                              { Events.push_back("interface+ " + Table.GetInterfaceName(Entry.VLANID)); });
    Table.SetOnInterfaceRemoved([this](TZebraInterfaceEntry& Entry)
                                { Events.push_back("interface- " + Table.GetInterfaceName(Entry.VLANID)); });
    Table.SetOnAddressAdded(
        [this](TZebraInterfaceEntry&, TZebraInterfaceAddress& Address)
        {
          Events.push_back("address+ " + AddressToStr(Address.Address) + "/" +
                           std::to_string(Address.PrefixLength));
        });
    Table.SetOnAddressRemoved(
        [this](TZebraInterfaceEntry&, TZebraInterfaceAddress& Address)
        {
          Events.push_back("address- " + AddressToStr(Address.Address) + "/" +
                           std::to_string(Address.PrefixLength));
        });
  }
  // Hands over the events and leaves the list empty, so each comparison covers only what happened
  // since the last one.
  std::vector<std::string> Take() { return std::exchange(Events, {}); }

  test::TFakeZebraKernel Kernel = test::TFakeZebraKernel::Appliance();
  TZebraInterfaceTable Table;
  std::vector<std::string> Events;
};

TEST(ZebraInterfaceTable, AnInterfaceComesWithItsFirstAddressAndGoesWithItsLast)
{
  TInterfaceTableTrace Trace;
  const TIPv4orV6Address First = InterfaceTestAddress("10.0.12.1");
  const TIPv4orV6Address Second = InterfaceTestAddress("10.0.13.1");
  const TIPv4orV6Address Peer = InterfaceTestAddress("10.0.12.255");
  EXPECT_TRUE(Trace.Table.AddAddress(12, First, Peer, 24));
  // False although the address is taken, as the event list shows: the result tells whether the
  // call brought a new interface.
  EXPECT_FALSE(Trace.Table.AddAddress(12, Second, Peer, 24));
  EXPECT_EQ(
      (std::vector<std::string>{"interface+ eth0.12", "address+ 10.0.12.1/24", "address+ 10.0.13.1/24"}),
      Trace.Take());
  TZebraInterfaceEntry* Entry = Trace.Table.FindInterface(12);
  ASSERT_NE(nullptr, Entry);
  EXPECT_EQ(12, Entry->InterfaceIndex);
  EXPECT_EQ(1500, Entry->MTU);
  // The fake eth0.12 has a zero MAC, so this byte can only come from the base interface.
  EXPECT_EQ(0x02, Entry->HardwareAddress.Bytes[0]); // eth0's
  EXPECT_EQ(12, Trace.Table.GetVLANOfIndex(12));
  EXPECT_EQ("eth0.12", Trace.Table.GetNameOfIndex(12));

  // An address it does not hold: true, nothing raised.
  EXPECT_TRUE(Trace.Table.RemoveAddress(12, First, Peer, 25));
  EXPECT_EQ(std::vector<std::string>{}, Trace.Take());
  EXPECT_TRUE(Trace.Table.RemoveAddress(12, First, Peer, 24));
  EXPECT_TRUE(Trace.Table.RemoveAddress(12, Second, Peer, 24));
  // The interface event comes last here and first when adding, so a listener sees address events
  // only while the interface is known.
  EXPECT_EQ(
      (std::vector<std::string>{"address- 10.0.12.1/24", "address- 10.0.13.1/24", "interface- eth0.12"}),
      Trace.Take());
  EXPECT_EQ(0, Trace.Table.Count());
  EXPECT_EQ(-1, Trace.Table.GetVLANOfIndex(12));
  EXPECT_EQ("", Trace.Table.GetNameOfIndex(12));
  // With its last address gone the interface is unknown, and removal now returns false; for a
  // known interface it returned true even without a match.
  EXPECT_FALSE(Trace.Table.RemoveAddress(12, First, Peer, 24));

  // And it can come again.
  EXPECT_TRUE(Trace.Table.AddAddress(12, First, Peer, 24));
}

TEST(ZebraInterfaceTable, UnknownInterfacesTakeNothingAndVLANZeroIsTheBase)
{
  TInterfaceTableTrace Trace;
  // The fake kernel has no eth0.13 and answers -1 for its index, so neither an entry nor an event
  // may result.
  EXPECT_FALSE(Trace.Table.AddAddress(13, InterfaceTestAddress("10.0.13.1"), {}, 24));
  EXPECT_EQ(0, Trace.Table.Count());
  EXPECT_EQ(std::vector<std::string>{}, Trace.Take());

  EXPECT_TRUE(Trace.Table.AddAddress(0, InterfaceTestAddress("fd00::1"), {}, 64));
  ASSERT_EQ(1, Trace.Table.Count());
  // VLAN 0 maps to eth0 itself, whose index is 2.
  EXPECT_EQ(2, Trace.Table.Items(0)->InterfaceIndex);
  EXPECT_EQ("eth0", Trace.Table.GetNameOfIndex(2));
  // A position past the end gives null.
  EXPECT_EQ(nullptr, Trace.Table.Items(1));
  EXPECT_EQ(-1, Trace.Table.GetVLANOfIndex(99));
}

TEST(ZebraInterfaceTable, AChangedKernelIndexIsAnnouncedAsRemovedAndAddedAgain)
{
  TInterfaceTableTrace Trace;
  Trace.Table.AddAddress(12, InterfaceTestAddress("10.0.12.1"), {}, 24);
  Trace.Table.AddAddress(0, InterfaceTestAddress("192.168.1.1"), {}, 24);
  // Discards the events of the setup.
  Trace.Take();
  Trace.Kernel.Interfaces["eth0.12"].Index = 40;
  Trace.Kernel.Interfaces.erase("eth0"); // unknown now: left as it is
  Trace.Table.RefreshInterfaceIndexes();
  // Listeners get the interface pair without address events. After it index 40 leads to VLAN 12
  // and the old index 12 leads nowhere.
  EXPECT_EQ((std::vector<std::string>{"interface- eth0.12", "interface+ eth0.12"}), Trace.Take());
  EXPECT_EQ(12, Trace.Table.GetVLANOfIndex(40));
  EXPECT_EQ(-1, Trace.Table.GetVLANOfIndex(12));
  // An interface the kernel no longer knows keeps its last index, 2, instead of being removed.
  EXPECT_EQ(0, Trace.Table.GetVLANOfIndex(2));
}

} // namespace
} // namespace corvalin
