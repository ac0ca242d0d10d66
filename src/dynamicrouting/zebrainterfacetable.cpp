/*
 * Keeps interface entries and their addresses in step with the events that announce them.
 * FInterfaces owns the entries in order of arrival, while FByVLAN and FByIndex hold bare pointers
 * to them, so an entry has to enter and leave all three together. Added events are raised once the
 * entry can be looked up, removed events while it still exists. A new interface is announced
 * before its first address and withdrawn after its last.
 */
#include "dynamicrouting/zebrainterfacetable.h"

#include "foundation/vlaninterfacename.h"

#include <algorithm>

namespace corvalin
{

TZebraInterfaceTable::TZebraInterfaceTable(std::string BaseName, const TZebraKernelInterfaces& Kernel)
    : FBaseName(std::move(BaseName)), FKernel(Kernel)
{
}

std::string TZebraInterfaceTable::GetInterfaceName(int32_t VLANID) const
{
  return VLANInterfaceName(FBaseName, VLANID);
}

TZebraInterfaceEntry* TZebraInterfaceTable::FindInterface(int32_t VLANID) const
{
  const auto Found = FByVLAN.find(VLANID);
  return Found == FByVLAN.end() ? nullptr : Found->second;
}

bool TZebraInterfaceTable::AddAddress(int32_t VLANID, const TIPv4orV6Address& Address,
                                      const TIPv4orV6Address& Destination, int32_t PrefixLength)
{
  auto Record =
      std::make_unique<TZebraInterfaceAddress>(TZebraInterfaceAddress{Address, Destination, PrefixLength});
  if (TZebraInterfaceEntry* Entry = FindInterface(VLANID))
  {
    // Taken before the move: Record is empty afterwards, but the address object itself stays in
    // place on the heap.
    TZebraInterfaceAddress& Added = *Record;
    Entry->Addresses.push_back(std::move(Record));
    if (FOnAddressAdded)
      FOnAddressAdded(*Entry, Added);
    return false;
  }
  const int32_t Index = FKernel.Index(GetInterfaceName(VLANID));
  if (Index == -1)
    return false;
  auto Entry = std::make_unique<TZebraInterfaceEntry>();
  Entry->VLANID = VLANID;
  Entry->InterfaceIndex = Index;
  Entry->HardwareAddress = FKernel.MAC(FBaseName);
  Entry->MTU = 1500;
  TZebraInterfaceAddress& Added = *Record;
  Entry->Addresses.push_back(std::move(Record));
  TZebraInterfaceEntry& Stored = *Entry;
  FInterfaces.push_back(std::move(Entry));
  FByVLAN[VLANID] = &Stored;
  FByIndex[Index] = &Stored;
  if (FOnInterfaceAdded)
    FOnInterfaceAdded(Stored);
  if (FOnAddressAdded)
    FOnAddressAdded(Stored, Added);
  return true;
}

bool TZebraInterfaceTable::RemoveAddress(int32_t VLANID, const TIPv4orV6Address& Address,
                                         const TIPv4orV6Address& Destination, int32_t PrefixLength)
{
  TZebraInterfaceEntry* Entry = FindInterface(VLANID);
  if (Entry == nullptr)
    return false;
  auto& Addresses = Entry->Addresses;
  const auto Found = std::find_if(Addresses.begin(), Addresses.end(),
                                  [&](const std::unique_ptr<TZebraInterfaceAddress>& Record)
                                  {
                                    return Record->Address == Address && Record->Destination == Destination &&
                                           Record->PrefixLength == PrefixLength;
                                  });
  if (Found != Addresses.end())
  {
    // The handler still gets a live record. It must not change Addresses, or Found would no longer
    // be valid.
    if (FOnAddressRemoved)
      FOnAddressRemoved(*Entry, **Found);
    Addresses.erase(Found);
  }
  if (!Addresses.empty())
    return true;
  if (FOnInterfaceRemoved)
    FOnInterfaceRemoved(*Entry);
  FByVLAN.erase(VLANID);
  const auto ByIndex = FByIndex.find(Entry->InterfaceIndex);
  // A kernel index can pass to another interface. If eth0.12 came with index 7 and eth0.20 later
  // took 7, FByIndex[7] points to eth0.20 and has to survive the removal of eth0.12.
  if (ByIndex != FByIndex.end() && ByIndex->second == Entry)
    FByIndex.erase(ByIndex);
  // Last, since this frees the entry that the lines above still read.
  FInterfaces.erase(std::find_if(FInterfaces.begin(), FInterfaces.end(),
                                 [Entry](const std::unique_ptr<TZebraInterfaceEntry>& Item)
                                 { return Item.get() == Entry; }));
  return true;
}

int32_t TZebraInterfaceTable::GetVLANOfIndex(int32_t InterfaceIndex) const
{
  const auto Found = FByIndex.find(InterfaceIndex);
  return Found == FByIndex.end() ? -1 : Found->second->VLANID;
}

std::string TZebraInterfaceTable::GetNameOfIndex(int32_t InterfaceIndex) const
{
  const auto Found = FByIndex.find(InterfaceIndex);
  return Found == FByIndex.end() ? std::string() : GetInterfaceName(Found->second->VLANID);
}

TZebraInterfaceEntry* TZebraInterfaceTable::Items(int32_t Index) const
{
  return Index >= 0 && Index < Count() ? FInterfaces[size_t(Index)].get() : nullptr;
}

void TZebraInterfaceTable::RefreshInterfaceIndexes()
{
  // The handlers must not add or remove interfaces during this loop, which walks FInterfaces
  // itself.
  for (const auto& Item : FInterfaces)
  {
    TZebraInterfaceEntry& Entry = *Item;
    const int32_t Index = FKernel.Index(GetInterfaceName(Entry.VLANID));
    // An interface the kernel does not know at the moment keeps its entry and its old index.
    if (Index == -1 || Index == Entry.InterfaceIndex)
      continue;
    if (FOnInterfaceRemoved)
      FOnInterfaceRemoved(Entry);
    const auto Old = FByIndex.find(Entry.InterfaceIndex);
    // Two interfaces may swap indexes, say A from 7 to 8 and B from 8 to 7. A's turn points 8 to
    // A, so B's turn must leave 8 alone and only point 7 to B.
    if (Old != FByIndex.end() && Old->second == &Entry)
      FByIndex.erase(Old);
    FByIndex[Index] = &Entry;
    Entry.InterfaceIndex = Index;
    if (FOnInterfaceAdded)
      FOnInterfaceAdded(Entry);
  }
}

} // namespace corvalin
