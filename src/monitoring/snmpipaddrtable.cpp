/*
 * Keeps the device's IPv4 addresses in a map and mirrors each one into the agent's registry as a
 * group of values. SetAddress and RemoveAddress change the map and the registry under the same
 * agent lock, so HasAddress and Count agree with what has been published. The address itself, in
 * network order, is the map key and also ends the name of each value. The destructor withdraws
 * whatever is still listed, so the agent must outlive the table.
 */
#include "monitoring/snmpipaddrtable.h"

#include "monitoring/corvalinsnmpserver.h"
#include "monitoring/snmpinterface.h"

#include <arpa/inet.h>

namespace corvalin
{

namespace
{

// The address's four octets in the order they are written.
void AppendOctets(std::vector<uint32_t>& SubIds, uint32_t Address)
{
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&Address);
  SubIds.insert(SubIds.end(), {Bytes[0], Bytes[1], Bytes[2], Bytes[3]});
}

TSNMPOID Name(std::initializer_list<uint32_t> Prefix, uint32_t Address)
{
  std::vector<uint32_t> SubIds(Prefix);
  AppendOctets(SubIds, Address);
  return MakeSNMPOID(std::move(SubIds));
}

TSNMPOID AddrEntry(uint32_t Column, uint32_t Address)
{
  return Name({1, 3, 6, 1, 2, 1, 4, 20, 1, Column}, Address);
}

TSNMPOID AddressPrefix(uint32_t Address)
{
  return Name({1, 3, 6, 1, 2, 1, 4, 32, 1, 5, 2, 1, 4}, Address);
}

TSNMPOID AddressEntry(uint32_t Address)
{
  return Name({1, 3, 6, 1, 2, 1, 4, 34, 1, 5, 1, 4}, Address);
}

} // namespace

TCorvalinSNMPIPAddrTable::~TCorvalinSNMPIPAddrTable()
{
  TLockGuard Guard(FAgent.AgentLock());
  for (const auto& [Address, Entry] : FEntries)
    Unpublish(Address);
}

void TCorvalinSNMPIPAddrTable::SetAddress(uint32_t Address, uint32_t Mask, const TCorvalinSNMPInterface* Row)
{
  // Only the index is taken from Row; the pointer is not kept.
  SetAddress(Address, Mask, Row ? Row->IfIndex() : 0);
}

void TCorvalinSNMPIPAddrTable::SetAddress(uint32_t Address, uint32_t Mask, int32_t IfIndex)
{
  TLockGuard Guard(FAgent.AgentLock());
  const auto Found = FEntries.find(Address);
  if (Found != FEntries.end())
  {
    // IfIndex is ignored for a known address. Moving an address to another interface takes
    // RemoveAddress first, then SetAddress.
    Found->second.Mask = Mask;
    Publish(Address, Found->second);
    return;
  }
  Publish(Address, FEntries.emplace(Address, TEntry{Mask, IfIndex}).first->second);
}

void TCorvalinSNMPIPAddrTable::RemoveAddress(uint32_t Address)
{
  TLockGuard Guard(FAgent.AgentLock());
  if (FEntries.erase(Address) > 0)
    Unpublish(Address);
}

bool TCorvalinSNMPIPAddrTable::HasAddress(uint32_t Address) const
{
  TLockGuard Guard(FAgent.AgentLock());
  return FEntries.count(Address) > 0;
}

int32_t TCorvalinSNMPIPAddrTable::Count() const
{
  TLockGuard Guard(FAgent.AgentLock());
  return static_cast<int32_t>(FEntries.size());
}

// The caller holds the agent lock. Address values are passed in host order, hence ntohl, while the
// names are built from the network order form.
void TCorvalinSNMPIPAddrTable::Publish(uint32_t Address, const TEntry& Entry)
{
  FAgent.SetNumberAt(AddrEntry(1, Address), stIpAddress, ntohl(Address));
  FAgent.SetNumberAt(AddrEntry(2, Address), stInteger, Entry.IfIndex);
  FAgent.SetNumberAt(AddrEntry(3, Address), stIpAddress, ntohl(Entry.Mask));
  FAgent.SetNumberAt(AddrEntry(4, Address), stInteger, 1);
  FAgent.SetNumberAt(AddrEntry(5, Address), stInteger, 65535);
  // This value is itself a name: it points to the prefix value set on the next line.
  FAgent.SetOIDAt(AddressEntry(Address), AddressPrefix(Address));
  FAgent.SetNumberAt(AddressPrefix(Address), stInteger, 2);
}

void TCorvalinSNMPIPAddrTable::Unpublish(uint32_t Address)
{
  // This has to mirror Publish: a column added there but not here would stay in the registry after
  // its address is gone.
  for (uint32_t Column = 1; Column <= 5; ++Column)
    FAgent.RemoveValues(AddrEntry(Column, Address));
  FAgent.RemoveValues(AddressEntry(Address));
  // The prefix value belongs to this address alone: it goes with it.
  FAgent.RemoveValues(AddressPrefix(Address));
}

} // namespace corvalin
