// "DNS Record Management": the static host name to address records the DNS
// proxy answers for its clients (printers, servers, ...). The record's
// object name is its host name; the proxy writes the records that have an
// address into its host file when it is applied.
//
// A record's name reaches a file read by a root daemon, so every road that
// names a record checks it as a host name: the Hostname setter, the object
// name (which the loader and the item creation set), and AddItem with
// every other creation of the list (spreadsheet import, command line).
#pragma once

#include "config/settingslist.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TDNSRecord : public TConfigurableCollectionItem
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TDNSRecord(TConfigurableCollection& Collection);

  const std::string& GetHostname() const { return FHostname; }
  void SetHostname(const std::string& Value);
  const std::string& GetIPAddress() const { return FIPAddress; }
  void SetIPAddress(const std::string& Value);

  // A name that is no host name is refused with the Error line, also while
  // loading (the record then stays nameless and is not written).
  void SetObjectName(const std::string& Name) override;
  bool IsValid() const override { return !FHostname.empty(); }

private:
  void ShowNameAndAddress();

  std::string FHostname;
  std::string FIPAddress;
};

class TDNSRecordCollection : public TSettingsListOf<TDNSRecord>
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // The most records a proxy carries; its host file stays bounded.
  static constexpr int32_t MaxRecords = 5000;

  TDNSRecordCollection();

  TConfigurableCollectionItem* CreateItem(const std::string& Name, int32_t Index,
                                          std::string& ErrorText) override;
  TConfigurableCollectionItem* AddNewItem(const std::string& Name, bool LogErrors) override;
};

// A record name: a host name (- . 0-9 A-Z _ a-z) that is also an object
// name, so 1 to 63 characters.
bool IsValidDNSRecordName(const std::string& Text);

} // namespace corvalin
