// The appliance's own MIB under 1.3.6.1.4.1.32473.1: router information
// (.1.1.c.0), health (.1.2.c.0), the Ethernet ports (.1.4.2.1.c.row, row
// count .1.4.1.0); the tunnels (.1.5) and channels (.1.6) are served from the
// tunnels' own rows (tunnelsnmpserving.h). A row publishes a column into the
// registry as soon as its owner sets it; INTEGER and OCTET STRING columns
// exist from the row's creation (0 and empty), the other types once set.
#pragma once

#include "monitoring/snmpoid.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

class TCorvalinSNMPServer;

// One row of a private table (or a scalar group, row index 0).
class TSNMPGroup
{
public:
  TSNMPGroup(TCorvalinSNMPServer& Agent, TSNMPOID BaseOID, int32_t RowIndex);
  virtual ~TSNMPGroup();
  TSNMPGroup(const TSNMPGroup&) = delete;
  TSNMPGroup& operator=(const TSNMPGroup&) = delete;

  void SetColumnCount(int32_t Count);
  // INTEGER columns appear with 0, OCTET STRING columns empty.
  void SetColumnType(int32_t Column, uint8_t Tag);
  bool SetIntegerColumn(int32_t Column, int64_t Value);
  // Refused for an OCTET STRING column (internal error logged, nothing published).
  bool SetColumnValue(int32_t Column, int64_t Value);
  bool SetStringColumn(int32_t Column, const std::string& Text);
  bool RegisterStringColumn(int32_t Column, const std::string& Text) { return SetStringColumn(Column, Text); }
  // Removes every value of the row, once; later sets publish nothing.
  void Unregister();
  // Moves the row's values to NewIndex; column 1 follows when it is the
  // index column.
  virtual void SetRowIndex(int32_t NewIndex);

  int32_t RowIndex() const { return FRowIndex; }
  const TSNMPOID& BaseOID() const { return FBaseOID; }
  bool Unregistered() const { return FUnregistered; }

protected:
  void SetIndexColumn(bool Value) { FIndexColumn = Value; }
  TCorvalinSNMPServer& Agent() const { return FAgent; }

private:
  uint8_t ColumnType(int32_t Column) const;

  TCorvalinSNMPServer& FAgent;
  const TSNMPOID FBaseOID;
  std::vector<uint8_t> FColumnTypes;
  int32_t FRowIndex;
  bool FIndexColumn = false;
  bool FUnregistered = false;
};

// An ordered list of rows (not owned). Removing a row moves the rows behind
// it one position forward and, when asked, one index down, in ascending
// order, so no two rows ever share an index.
class TSNMPGroupList
{
public:
  TSNMPGroupList() = default;
  // Unregisters every listed row, the last first.
  ~TSNMPGroupList();
  TSNMPGroupList(const TSNMPGroupList&) = delete;
  TSNMPGroupList& operator=(const TSNMPGroupList&) = delete;

  void Add(TSNMPGroup& Row);
  void Remove(TSNMPGroup& Row, bool Renumber);
  // The row at position p gets the index Base + p.
  void SetBaseIndex(int32_t Base);
  int32_t BaseIndex() const { return FBaseIndex; }
  int32_t Count() const { return static_cast<int32_t>(FRows.size()); }
  TSNMPGroup* Row(int32_t Position) const;

private:
  std::vector<TSNMPGroup*> FRows;
  int32_t FBaseIndex = 0;
};

class TvpnRouterInformation : public TSNMPGroup
{
public:
  explicit TvpnRouterInformation(TCorvalinSNMPServer& Agent);
};

class TvpnRouterHealthInformation : public TSNMPGroup
{
public:
  explicit TvpnRouterHealthInformation(TCorvalinSNMPServer& Agent);
};

class TvpnRouterInterfaceInformation : public TSNMPGroup
{
public:
  TvpnRouterInterfaceInformation(TCorvalinSNMPServer& Agent, int32_t RowIndex);
  ~TvpnRouterInterfaceInformation() override;
};

} // namespace corvalin
