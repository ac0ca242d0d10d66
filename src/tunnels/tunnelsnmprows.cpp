/*
 * Holds the SNMP rows that tunnels and channels write and an agent reads. Integer columns are
 * relaxed atomics, so they are read and written without a lock, while texts need one. The table
 * owns interface and tunnel rows by index, and each tunnel row owns its channel rows, numbered
 * from 1 without gaps. Removal goes by the row's address, and it destroys the row, so its pointers
 * and references end there.
 */
#include "tunnels/tunnelsnmprows.h"

#include "foundation/monotonicclock.h"

#include <algorithm>

namespace corvalin
{

// A column count outside 0 to MaximumColumns is clamped, which keeps the range checks of the
// accessors within the column arrays. Columns count from 1.
TSNMPRow::TSNMPRow(int32_t Index, int32_t ColumnCount)
    : FIndex(Index), FColumnCount(std::clamp(ColumnCount, 0, MaximumColumns))
{
}

void TSNMPRow::SetIntegerColumn(int32_t Column, int64_t Value)
{
  if (Column < 1 || Column > FColumnCount)
    return;
  // Most columns are set every tick to what they already hold: a store
  // only where the value changed keeps the agent's reads off lines the
  // routing core keeps dirtying.
  if (FIntegers[Column].load(std::memory_order_relaxed) != Value)
    FIntegers[Column].store(Value, std::memory_order_relaxed);
  // Writing a number turns a text column back into an integer one; the old text stays stored, and
  // IsStringColumn tells which applies.
  if (FIsText[Column].load(std::memory_order_relaxed))
    FIsText[Column].store(false, std::memory_order_relaxed);
}

int64_t TSNMPRow::GetIntegerColumn(int32_t Column) const
{
  if (Column < 1 || Column > FColumnCount)
    return 0;
  return FIntegers[Column].load(std::memory_order_relaxed);
}

void TSNMPRow::SetStringColumn(int32_t Column, const std::string& Value)
{
  if (Column < 1 || Column > FColumnCount)
    return;
  // A string can't be replaced atomically, so writer and reader share this lock, and the reader
  // gets its copy made under it.
  TLockGuard Guard(FTextLock);
  FTexts[Column] = Value;
  FIsText[Column].store(true, std::memory_order_relaxed);
}

std::string TSNMPRow::GetStringColumn(int32_t Column) const
{
  if (Column < 1 || Column > FColumnCount)
    return std::string();
  TLockGuard Guard(FTextLock);
  return FTexts[Column];
}

bool TSNMPRow::IsStringColumn(int32_t Column) const
{
  return Column >= 1 && Column <= FColumnCount && FIsText[Column].load(std::memory_order_relaxed);
}

// Column 1 carries the row's index, so both have to change together.
void TSNMPChannelRow::MoveTo(int32_t Index)
{
  SetIndex(Index);
  SetIntegerColumn(1, Index);
}

TSNMPChannelRow& TSNMPTunnelRow::AddChannelRow()
{
  TLockGuard Guard(FLock);
  // The next index is the row count plus one; this stays unique because RemoveChannelRow closes
  // gaps.
  const auto Index = static_cast<int32_t>(FChannelRows.size()) + 1;
  FChannelRows.push_back(std::make_unique<TSNMPChannelRow>(Index));
  // The reference survives later additions: the vector may move its pointers, but the rows stay
  // where they are.
  return *FChannelRows.back();
}

void TSNMPTunnelRow::RemoveChannelRow(const TSNMPChannelRow* Row)
{
  TLockGuard Guard(FLock);
  const auto Found =
      std::find_if(FChannelRows.begin(), FChannelRows.end(),
                   [Row](const std::unique_ptr<TSNMPChannelRow>& Held) { return Held.get() == Row; });
  if (Found == FChannelRows.end())
    return;
  const auto Next = FChannelRows.erase(Found);
  // Rows behind the removed one move up: of rows 1, 2 and 3, removing 2 makes the former 3 the new
  // 2.
  for (auto It = Next; It != FChannelRows.end(); ++It)
    (*It)->MoveTo(static_cast<int32_t>(It - FChannelRows.begin()) + 1);
}

int32_t TSNMPTunnelRow::ChannelRowCount() const
{
  TLockGuard Guard(FLock);
  return static_cast<int32_t>(FChannelRows.size());
}

const TSNMPChannelRow* TSNMPTunnelRow::ChannelRow(int32_t Index) const
{
  TLockGuard Guard(FLock);
  if (Index < 1 || Index > static_cast<int32_t>(FChannelRows.size()))
    return nullptr;
  // The lock ends with the return, so the pointer holds only until that row is removed.
  return FChannelRows[Index - 1].get();
}

void TSNMPTunnelRow::ForEachChannelRow(
    const std::function<void(int32_t Position, const TSNMPChannelRow&)>& Visit) const
{
  // The lock is held for the whole walk, so rows can't be removed under Visit, and a slow Visit
  // delays those who add or remove.
  TLockGuard Guard(FLock);
  for (size_t I = 0; I < FChannelRows.size(); ++I)
    Visit(static_cast<int32_t>(I) + 1, *FChannelRows[I]);
}

void TSNMPInterfaceRow::SetIfDescr(const std::string& Text)
{
  TLockGuard Guard(FTextLock);
  FIfDescr = Text;
}

std::string TSNMPInterfaceRow::GetIfDescr() const
{
  TLockGuard Guard(FTextLock);
  return FIfDescr;
}

void TSNMPInterfaceRow::SetOperStatus(int32_t Value)
{
  // Exchange stores the value and tells the old one in a single step, so setting the same status
  // again moves neither the change time nor the count, even with several writers.
  if (FOperStatus.exchange(Value, std::memory_order_relaxed) == Value)
    return;
  FLastChangeMs.store(GetMonotonicMilliseconds(), std::memory_order_relaxed);
  FLastChangeCount.fetch_add(1, std::memory_order_relaxed);
}

void TSNMPInterfaceRow::Refresh() const
{
  if (FOnRefresh)
    FOnRefresh();
}

TSNMPInterfaceRow& TTunnelSNMPTable::AddInterfaceRow(int32_t IfIndex)
{
  TLockGuard Guard(FLock);
  // An index already in use doesn't stop the insertion; rows with equal indexes can stand side by
  // side.
  return *FInterfaceRows.emplace(IfIndex, std::make_unique<TSNMPInterfaceRow>(IfIndex))->second;
}

TSNMPTunnelRow& TTunnelSNMPTable::AddTunnelRow(int32_t Index)
{
  TLockGuard Guard(FLock);
  return *FTunnelRows.emplace(Index, std::make_unique<TSNMPTunnelRow>(Index))->second;
}

namespace
{

template <typename TRows, typename TRow>
void RemoveRow(TRows& Rows, const TRow* Row)
{
  if (!Row)
    return;
  // The index narrows the search and the address picks the row, so another row with the same index
  // survives. The row must still carry the index it was added under.
  auto [First, Last] = Rows.equal_range(Row->GetIndex());
  for (auto It = First; It != Last; ++It)
    if (It->second.get() == Row)
    {
      Rows.erase(It);
      return;
    }
}

} // namespace

void TTunnelSNMPTable::RemoveInterfaceRow(const TSNMPInterfaceRow* Row)
{
  TLockGuard Guard(FLock);
  RemoveRow(FInterfaceRows, Row);
}

void TTunnelSNMPTable::RemoveTunnelRow(const TSNMPTunnelRow* Row)
{
  TLockGuard Guard(FLock);
  RemoveRow(FTunnelRows, Row);
}

void TTunnelSNMPTable::ForEachInterfaceRow(const std::function<void(const TSNMPInterfaceRow&)>& Visit) const
{
  // Visit runs under the table's lock, which keeps the rows alive during the walk; it should be
  // short, as adding and removing rows waits for it.
  TLockGuard Guard(FLock);
  for (const auto& [Index, Row] : FInterfaceRows)
    Visit(*Row);
}

void TTunnelSNMPTable::ForEachTunnelRow(const std::function<void(const TSNMPTunnelRow&)>& Visit) const
{
  TLockGuard Guard(FLock);
  for (const auto& [Index, Row] : FTunnelRows)
    Visit(*Row);
}

int32_t TTunnelSNMPTable::InterfaceRowCount() const
{
  TLockGuard Guard(FLock);
  return static_cast<int32_t>(FInterfaceRows.size());
}

int32_t TTunnelSNMPTable::TunnelRowCount() const
{
  TLockGuard Guard(FLock);
  return static_cast<int32_t>(FTunnelRows.size());
}

} // namespace corvalin
