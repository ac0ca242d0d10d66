// "BGPNeighbors": the BGP sessions the appliance opens, one item each with
// the neighbour's address, AS number, name (its description in bgpd.conf)
// and optional TCP MD5 password. Every text lands in a file read by a root
// daemon, so the setters refuse what would break a line out of its
// directive.
#pragma once

#include "config/settingslist.h"
#include "foundation/ipaddress.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TBGPNeighborItem : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  // The longest TCP MD5 key the kernel takes.
  static constexpr size_t MaxPasswordLength = 80;

  explicit TBGPNeighborItem(TConfigurableCollection& Collection);

  std::string GetIP() const { return AddressToStr(FIP); }
  // IPv4 or IPv6 text; anything else is refused with an Error line.
  void SetIP(const std::string& Value);
  const TIPv4orV6Address& IP() const { return FIP; }
  const std::string& GetName() const { return FName; }
  // Unique in the list, printable, without "!" or "#".
  void SetName(const std::string& Value);
  const std::string& GetPassword() const { return FPassword; }
  // Empty, or one word of printable ASCII without "!" or "#" (blanks at
  // both ends are dropped when written).
  void SetPassword(const std::string& Value);
  uint32_t GetRemoteAS() const { return FRemoteAS; }
  void SetRemoteAS(uint32_t Value);
  bool GetSoftReconfiguration() const { return FSoftReconfiguration; }
  void SetSoftReconfiguration(bool Value) { StoreChanged(FSoftReconfiguration, Value); }

  void SetObjectName(const std::string& Name) override;

private:
  TIPv4orV6Address FIP{};
  std::string FName;
  std::string FPassword;
  uint32_t FRemoteAS = 0;
  bool FSoftReconfiguration = true;
};

class TBGPNeighbors : public TSettingsListOf<TBGPNeighborItem>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }
  static constexpr int32_t MaxNeighbors = 4096;

  TBGPNeighbors();

  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
};

} // namespace corvalin
