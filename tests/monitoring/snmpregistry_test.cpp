/*
 * Drives the registry of SNMP objects directly, without an agent or a socket. Each test fills a
 * registry of its own through the Set methods, which place entries by name, and then reads them
 * back by index, by exact name or by the next name. Typed values and their BER bytes are both
 * compared, so a change in how an entry is stored or encoded shows here.
 */
#include "monitoring/snmpregistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

std::vector<std::string> Names(const TSNMPRegistry& Registry)
{
  std::vector<std::string> Out;
  for (int32_t I = 0; I < Registry.Count(); ++I)
    Out.push_back(SNMPOIDText(Registry.At(I).OID));
  return Out;
}

TEST(SNMPRegistry, KeepsItsEntriesSortedByName)
{
  TSNMPRegistry Registry;
  // The names go in out of order, so the sorted list below cannot come from the order of
  // insertion.
  ASSERT_TRUE(Registry.SetNumber(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 2}), stCounter32, 5));
  ASSERT_TRUE(Registry.SetText(MakeSNMPOID({1, 3, 6, 1, 2, 1, 1, 1, 0}), "box"));
  ASSERT_TRUE(Registry.SetNumber(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1}), stCounter32, 4));
  ASSERT_TRUE(
      Registry.SetOID(MakeSNMPOID({1, 3, 6, 1, 2, 1, 1, 2, 0}), MakeSNMPOID({1, 3, 6, 1, 4, 1, 32473})));
  EXPECT_EQ(Names(Registry), (std::vector<std::string>{"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0",
                                                       "1.3.6.1.2.1.2.2.1.10.1", "1.3.6.1.2.1.2.2.1.10.2"}));
  // Next gives the index of the first entry after the name: the name at index 1 leads to 2. The
  // name itself need not exist, and a prefix such as 1.3 sorts before its extensions and so leads
  // to 0.
  EXPECT_EQ(Registry.Next(MakeSNMPOID({1, 3, 6, 1, 2, 1, 1, 2, 0})), 2);
  EXPECT_EQ(Registry.Next(MakeSNMPOID({1, 3})), 0);
  EXPECT_EQ(Registry.Next(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 2})), -1);
  EXPECT_EQ(TSNMPRegistry().Next(MakeSNMPOID({1})), -1);
}

TEST(SNMPRegistry, AnUnchangedValueChangesNothingAndAnotherTypeReplaces)
{
  TSNMPRegistry Registry;
  const TSNMPOID Name = MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1});
  ASSERT_TRUE(Registry.SetNumber(Name, stCounter32, 7));
  const std::string* Before = &Registry.At(0).Encoded;
  // A copy, because Before points into the registry and would follow a change of the entry.
  const std::string Encoded = *Before;
  ASSERT_TRUE(Registry.SetNumber(Name, stCounter32, 7));
  EXPECT_EQ(Registry.Count(), 1);
  EXPECT_EQ(Registry.At(0).Encoded, Encoded);
  ASSERT_TRUE(Registry.SetNumber(Name, stGauge32, 7));
  EXPECT_EQ(Registry.Count(), 1);
  EXPECT_EQ(Registry.At(0).ValueType, stGauge32);
  EXPECT_EQ(Registry.At(0).Encoded, std::string("\x42\x01\x07", 3));
  ASSERT_TRUE(Registry.SetText(Name, "seven"));
  EXPECT_EQ(Registry.At(0).ValueType, stOctetString);
  // What cannot be encoded is refused and leaves the entry alone.
  EXPECT_FALSE(Registry.SetNumber(Name, stInteger, int64_t{1} << 31));
  EXPECT_FALSE(Registry.SetNumber(Name, stOpaque, 1));
  // One byte more than a two-octet length can state.
  EXPECT_FALSE(Registry.SetText(Name, std::string(65536, 'x')));
  EXPECT_EQ(Registry.At(0).Last.Text, "seven");
  // 32-bit types keep the low 32 bits.
  ASSERT_TRUE(Registry.SetNumber(Name, stCounter32, (int64_t{1} << 32) + 9));
  // 2^32 + 9 loses its high part and leaves 9, in one content octet.
  EXPECT_EQ(Registry.At(0).Encoded, std::string("\x41\x01\x09", 3));
}

TEST(SNMPRegistry, RemovesAndRenumbersByPattern)
{
  TSNMPRegistry Registry;
  const TSNMPOID Entry = MakeSNMPOID({1, 3, 6, 1, 4, 1, 32473, 1, 6, 2, 1});
  for (uint32_t Row : {100u, 101u, 102u})
    for (uint32_t Column : {1u, 2u, 14u})
      ASSERT_TRUE(Registry.SetNumber(ExtendSNMPOID(Entry, {Column, Row}), stInteger, Row));
  // A neighbour outside the table, which the patterns below must leave alone.
  ASSERT_TRUE(Registry.SetNumber(MakeSNMPOID({1, 3, 6, 1, 4, 1, 32473, 1, 6, 1, 0}), stInteger, 3));
  // A wildcard in the column position takes every column of one row.
  EXPECT_EQ(Registry.Remove(ExtendSNMPOID(Entry, {SNMPOIDWildcard, 101})), 3);
  // The pattern ends just before the row number, the part that is replaced. Row 101 was removed
  // above, so the new names are free.
  EXPECT_EQ(Registry.Renumber(ExtendSNMPOID(Entry, {SNMPOIDWildcard}), 102, 101), 3);
  // Sub-identifiers compare as numbers: column 14 follows column 2, though as text it would come
  // first.
  EXPECT_EQ(Names(Registry),
            (std::vector<std::string>{"1.3.6.1.4.1.32473.1.6.1.0", "1.3.6.1.4.1.32473.1.6.2.1.1.100",
                                      "1.3.6.1.4.1.32473.1.6.2.1.1.101", "1.3.6.1.4.1.32473.1.6.2.1.2.100",
                                      "1.3.6.1.4.1.32473.1.6.2.1.2.101", "1.3.6.1.4.1.32473.1.6.2.1.14.100",
                                      "1.3.6.1.4.1.32473.1.6.2.1.14.101"}));
  // The moved entries answer under their new names.
  const int32_t Moved = Registry.Find(ExtendSNMPOID(Entry, {2, 101}));
  ASSERT_GE(Moved, 0);
  EXPECT_EQ(Registry.At(Moved).EncodedName.size(), Registry.At(Moved).OID.EncodedLength);
  EXPECT_EQ(Registry.Find(ExtendSNMPOID(Entry, {2, 102})), -1);
}

TEST(SNMPRegistry, AMissNearAKnownObjectIsAMissingInstance)
{
  TSNMPRegistry Registry;
  ASSERT_TRUE(Registry.SetText(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 1}), "LAN"));
  ASSERT_TRUE(Registry.SetText(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 2}), "WAN"));
  TSNMPRegistry::TFindResult Result;
  // There is no row 99, but the same column holds other rows, which makes this a near miss.
  EXPECT_EQ(Registry.Find(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 99}), &Result), -1);
  EXPECT_EQ(Result, TSNMPRegistry::frNotFoundNear);
  EXPECT_EQ(Registry.Find(MakeSNMPOID({1, 3, 6, 1, 9, 9, 9, 0}), &Result), -1);
  EXPECT_EQ(Result, TSNMPRegistry::frNotFound);
  EXPECT_EQ(Registry.Find(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 2}), &Result), 1);
  EXPECT_EQ(Result, TSNMPRegistry::frFound);
}

} // namespace
} // namespace corvalin
