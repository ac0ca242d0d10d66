// The LAN-side interfaces the routing daemons learn besides eth0 and tun0:
// the base interface itself (VLAN id 0) and its VLAN sub-interfaces
// ("eth0.12"), each with the LAN addresses of the configuration it carries.
// An interface is in the table from its first address (when the kernel
// knows it) to the removal of its last one. The four events run
// synchronously on the control thread, which owns the table; it forwards
// them to every zebra connection.
#pragma once

#include "dynamicrouting/zebrakernelinterfaces.h"
#include "foundation/ipaddress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvalin
{

struct TZebraInterfaceAddress
{
  TIPv4orV6Address Address;
  TIPv4orV6Address Destination; // the destination field of the address messages
  int32_t PrefixLength;
};

struct TZebraInterfaceEntry
{
  int32_t VLANID = 0; // 0: the base interface
  int32_t InterfaceIndex = -1;
  TMACAddress HardwareAddress{}; // the base interface's
  int32_t MTU = 1500;
  // Records stay where they are while the entry lives: the events hand out
  // pointers to them.
  std::vector<std::unique_ptr<TZebraInterfaceAddress>> Addresses;
};

class TZebraInterfaceTable
{
public:
  using TInterfaceEvent = std::function<void(TZebraInterfaceEntry& Entry)>;
  using TAddressEvent = std::function<void(TZebraInterfaceEntry& Entry, TZebraInterfaceAddress& Address)>;

  explicit TZebraInterfaceTable(std::string BaseName,
                                const TZebraKernelInterfaces& Kernel = TZebraKernelInterfaces::Real());

  void SetOnInterfaceAdded(TInterfaceEvent Event) { FOnInterfaceAdded = std::move(Event); }
  void SetOnInterfaceRemoved(TInterfaceEvent Event) { FOnInterfaceRemoved = std::move(Event); }
  void SetOnAddressAdded(TAddressEvent Event) { FOnAddressAdded = std::move(Event); }
  void SetOnAddressRemoved(TAddressEvent Event) { FOnAddressRemoved = std::move(Event); }

  // The base name for VLAN id 0, else "<base>.<id>".
  std::string GetInterfaceName(int32_t VLANID) const;
  // True only when the interface came with this address. An interface the
  // kernel does not know takes no address (false, nothing raised). The same
  // address may be added twice.
  bool AddAddress(int32_t VLANID, const TIPv4orV6Address& Address, const TIPv4orV6Address& Destination,
                  int32_t PrefixLength);
  // False when no interface has the VLAN id. The first record equal in all
  // three goes; the interface goes with its last address.
  bool RemoveAddress(int32_t VLANID, const TIPv4orV6Address& Address, const TIPv4orV6Address& Destination,
                     int32_t PrefixLength);
  TZebraInterfaceEntry* FindInterface(int32_t VLANID) const;
  // -1 for an index outside the table.
  int32_t GetVLANOfIndex(int32_t InterfaceIndex) const;
  // Empty for an index outside the table.
  std::string GetNameOfIndex(int32_t InterfaceIndex) const;
  int32_t Count() const { return int32_t(FInterfaces.size()); }
  // In the order the interfaces came; null outside 0..Count - 1.
  TZebraInterfaceEntry* Items(int32_t Index) const;
  // Asks the kernel again for every interface's index: one that changed is
  // announced as removed and added again (its addresses are not).
  void RefreshInterfaceIndexes();

  const std::string& BaseName() const { return FBaseName; }

private:
  std::string FBaseName;
  const TZebraKernelInterfaces& FKernel;
  std::vector<std::unique_ptr<TZebraInterfaceEntry>> FInterfaces;
  std::unordered_map<int32_t, TZebraInterfaceEntry*> FByVLAN;
  std::unordered_map<int32_t, TZebraInterfaceEntry*> FByIndex;
  TInterfaceEvent FOnInterfaceAdded;
  TInterfaceEvent FOnInterfaceRemoved;
  TAddressEvent FOnAddressAdded;
  TAddressEvent FOnAddressRemoved;
};

} // namespace corvalin
