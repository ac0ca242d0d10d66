// The rows the SNMP agent serves for tunnels and channels. Per tunnel an
// interface row (ifTable/ifXTable, ifIndex = SNMPID + 999) and a row of the
// private tunnel table (11 columns) holding the rows of its channels in the
// private channel table (15 columns). The tunnels and channels write them
// from any thread (integer columns are atomics, text columns locked); the
// agent reads them through TTunnelSNMPTable, which owns every row, and calls
// an interface row's refresh callback before it answers for that row.
//
// Tunnel row columns: 1 index, 2 name, 3 enabled (1/2), 4 connected (1/0),
// 5/6 total bandwidth to/from WAN, 7/8 current bandwidth to/from WAN,
// 9/10 bytes out/in, 11 peer serial.
// Channel row columns: 1 index, 2 name, 3 enabled (1/2), 4 status, 5/6
// maximum bandwidth to/from WAN, 7/8 current bandwidth to/from WAN, 9/10 not
// set here, 11 index of the tunnel row, 12 backup (1/0), 13 row ready (0
// while filled, then 1), 14 packet loss, 15 last stability sample.
#pragma once

#include "foundation/fixedcriticalsection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

// A row of numbered columns (1..Count); a column holds an integer or a text.
class TSNMPRow
{
public:
  TSNMPRow(int32_t Index, int32_t ColumnCount);
  TSNMPRow(const TSNMPRow&) = delete;
  TSNMPRow& operator=(const TSNMPRow&) = delete;

  int32_t GetIndex() const { return FIndex.load(std::memory_order_relaxed); }
  int32_t ColumnCount() const { return FColumnCount; }
  // Columns outside 1..Count are ignored (read as 0 or empty).
  void SetIntegerColumn(int32_t Column, int64_t Value);
  int64_t GetIntegerColumn(int32_t Column) const;
  void SetStringColumn(int32_t Column, const std::string& Value);
  std::string GetStringColumn(int32_t Column) const;
  bool IsStringColumn(int32_t Column) const;

protected:
  void SetIndex(int32_t Index) { FIndex.store(Index, std::memory_order_relaxed); }

private:
  static constexpr int32_t MaximumColumns = 16;

  std::atomic<int32_t> FIndex;
  const int32_t FColumnCount;
  std::atomic<int64_t> FIntegers[MaximumColumns + 1] = {};
  std::atomic<bool> FIsText[MaximumColumns + 1] = {};
  mutable TFixedCriticalSection FTextLock;
  std::string FTexts[MaximumColumns + 1];
};

class TSNMPChannelRow : public TSNMPRow
{
public:
  static constexpr int32_t Columns = 15;
  explicit TSNMPChannelRow(int32_t Index) : TSNMPRow(Index, Columns) {}

private:
  friend class TSNMPTunnelRow;
  // Index and column 1 move together when a row before it goes.
  void MoveTo(int32_t Index);
};

class TSNMPTunnelRow : public TSNMPRow
{
public:
  static constexpr int32_t Columns = 11;
  explicit TSNMPTunnelRow(int32_t Index) : TSNMPRow(Index, Columns) {}

  // Appends a channel row whose index is the next one of the list.
  TSNMPChannelRow& AddChannelRow();
  // The rows behind it move down one position.
  void RemoveChannelRow(const TSNMPChannelRow* Row);
  int32_t ChannelRowCount() const;
  // The row at position 1..Count, none outside.
  const TSNMPChannelRow* ChannelRow(int32_t Index) const;
  // The agent's walk, in position order (1..Count), under the list's lock,
  // so that no row goes while it is read.
  void ForEachChannelRow(const std::function<void(int32_t Position, const TSNMPChannelRow&)>& Visit) const;

private:
  mutable TFixedCriticalSection FLock;
  std::vector<std::unique_ptr<TSNMPChannelRow>> FChannelRows;
};

// One ifTable row.
class TSNMPInterfaceRow
{
public:
  explicit TSNMPInterfaceRow(int32_t IfIndex) : FIfIndex(IfIndex) {}

  int32_t GetIfIndex() const { return FIfIndex; }
  int32_t GetIndex() const { return FIfIndex; }
  void SetIfDescr(const std::string& Text);
  std::string GetIfDescr() const;
  // 1 up, 2 down.
  void SetAdminStatus(int32_t Value) { FAdminStatus.store(Value, std::memory_order_relaxed); }
  int32_t GetAdminStatus() const { return FAdminStatus.load(std::memory_order_relaxed); }
  // 1 up, 2 down; a change counts as the interface's last change.
  void SetOperStatus(int32_t Value);
  int32_t GetOperStatus() const { return FOperStatus.load(std::memory_order_relaxed); }
  int32_t GetLastChangeCount() const { return FLastChangeCount.load(std::memory_order_relaxed); }
  // When the last change happened, in milliseconds of the process's monotonic
  // clock (GetMonotonicMilliseconds); -1 while the status never changed.
  int64_t GetLastChangeMilliseconds() const { return FLastChangeMs.load(std::memory_order_relaxed); }
  void SetInOctets(uint64_t Value) { FInOctets.store(Value, std::memory_order_relaxed); }
  void SetOutOctets(uint64_t Value) { FOutOctets.store(Value, std::memory_order_relaxed); }
  void SetInUcastPkts(uint64_t Value) { FInUcastPkts.store(Value, std::memory_order_relaxed); }
  void SetOutUcastPkts(uint64_t Value) { FOutUcastPkts.store(Value, std::memory_order_relaxed); }
  void SetOutDiscards(uint64_t Value) { FOutDiscards.store(Value, std::memory_order_relaxed); }
  uint64_t GetInOctets() const { return FInOctets.load(std::memory_order_relaxed); }
  uint64_t GetOutOctets() const { return FOutOctets.load(std::memory_order_relaxed); }
  uint64_t GetInUcastPkts() const { return FInUcastPkts.load(std::memory_order_relaxed); }
  uint64_t GetOutUcastPkts() const { return FOutUcastPkts.load(std::memory_order_relaxed); }
  uint64_t GetOutDiscards() const { return FOutDiscards.load(std::memory_order_relaxed); }

  // Set once by the owner before the agent can see the row.
  void SetOnRefresh(std::function<void()> Procedure) { FOnRefresh = std::move(Procedure); }
  // What the agent calls before answering for the row.
  void Refresh() const;

private:
  const int32_t FIfIndex;
  mutable TFixedCriticalSection FTextLock;
  std::string FIfDescr;
  std::atomic<int32_t> FAdminStatus{2};
  std::atomic<int32_t> FOperStatus{2};
  std::atomic<int32_t> FLastChangeCount{0};
  std::atomic<int64_t> FLastChangeMs{-1};
  std::atomic<uint64_t> FInOctets{0};
  std::atomic<uint64_t> FOutOctets{0};
  std::atomic<uint64_t> FInUcastPkts{0};
  std::atomic<uint64_t> FOutUcastPkts{0};
  std::atomic<uint64_t> FOutDiscards{0};
  std::function<void()> FOnRefresh;
};

// Every tunnel's rows, for the agent.
class TTunnelSNMPTable
{
public:
  TSNMPInterfaceRow& AddInterfaceRow(int32_t IfIndex);
  TSNMPTunnelRow& AddTunnelRow(int32_t Index);
  // Rows of equal index (a later SNMPID change does not move rows) are kept
  // apart by their address.
  void RemoveInterfaceRow(const TSNMPInterfaceRow* Row);
  void RemoveTunnelRow(const TSNMPTunnelRow* Row);

  // The agent's walk, in index order, under the table's lock.
  void ForEachInterfaceRow(const std::function<void(const TSNMPInterfaceRow&)>& Visit) const;
  void ForEachTunnelRow(const std::function<void(const TSNMPTunnelRow&)>& Visit) const;
  int32_t InterfaceRowCount() const;
  int32_t TunnelRowCount() const;

private:
  mutable TFixedCriticalSection FLock;
  std::multimap<int32_t, std::unique_ptr<TSNMPInterfaceRow>> FInterfaceRows;
  std::multimap<int32_t, std::unique_ptr<TSNMPTunnelRow>> FTunnelRows;
};

} // namespace corvalin
