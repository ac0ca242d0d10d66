/*
 * Holds typed columns of SNMP rows and forwards their values to the agent, addressed by base OID,
 * column and row index. The row classes at the end supply a base OID and a list of column types to
 * TSNMPGroup, whose setters look up the type and drop what does not fit it. Types therefore come
 * before values. TSNMPGroupList keeps the order of rows owned elsewhere and renumbers them through
 * SetRowIndex.
 */
#include "monitoring/privatemib.h"

#include "foundation/classname.h"
#include "foundation/log.h"
#include "monitoring/corvalinsnmpserver.h"

#include <algorithm>

namespace corvalin
{

namespace
{

// The tail {4, 2, 1} gives 1.3.6.1.4.1.<enterprise>.1.4.2.1; column and row index are appended to
// that.
TSNMPOID PrivateOID(std::initializer_list<uint32_t> Tail)
{
  return ExtendSNMPOID(MakeSNMPOID({1, 3, 6, 1, 4, 1, CorvalinEnterpriseNumber, 1}), Tail);
}

void SetColumnTypes(TSNMPGroup& Row, std::initializer_list<uint8_t> Types)
{
  // The count comes first, since SetColumnType ignores columns beyond it. The first tag belongs to
  // column 1.
  Row.SetColumnCount(static_cast<int32_t>(Types.size()));
  int32_t Column = 1;
  for (uint8_t Tag : Types)
    Row.SetColumnType(Column++, Tag);
}

} // namespace

TSNMPGroup::TSNMPGroup(TCorvalinSNMPServer& Agent, TSNMPOID BaseOID, int32_t RowIndex)
    : FAgent(Agent), FBaseOID(std::move(BaseOID)), FRowIndex(RowIndex)
{
}

TSNMPGroup::~TSNMPGroup()
{
  Unregister();
}

void TSNMPGroup::SetColumnCount(int32_t Count)
{
  // Forgets all earlier types; a negative count leaves no columns.
  FColumnTypes.assign(static_cast<size_t>(std::max(Count, 0)), 0);
}

uint8_t TSNMPGroup::ColumnType(int32_t Column) const
{
  // Zero means both "no such column" and "no type yet"; the setters publish nothing for either.
  if (Column < 1 || Column > static_cast<int32_t>(FColumnTypes.size()))
    return 0;
  return FColumnTypes[static_cast<size_t>(Column - 1)];
}

void TSNMPGroup::SetColumnType(int32_t Column, uint8_t Tag)
{
  if (Column < 1 || Column > static_cast<int32_t>(FColumnTypes.size()))
    return;
  // The type is stored before the initial value is set, because the setters read it back.
  FColumnTypes[static_cast<size_t>(Column - 1)] = Tag;
  if (Tag == stInteger)
    SetColumnValue(Column, 0);
  else if (Tag == stOctetString)
    SetStringColumn(Column, "");
}

bool TSNMPGroup::SetIntegerColumn(int32_t Column, int64_t Value)
{
  return SetColumnValue(Column, Value);
}

bool TSNMPGroup::SetColumnValue(int32_t Column, int64_t Value)
{
  const uint8_t Type = ColumnType(Column);
  // Tested before FUnregistered, so the wrong call is logged for an unregistered row as well.
  if (Type == stOctetString)
  {
    LogInternalErrorFmt("E2367E238A23CD13", "SNMP error ", ClassNameOfObject(*this), " Index ", Column);
    return false;
  }
  if (Type == 0 || FUnregistered)
    return false;
  return FAgent.SetValue(FBaseOID, static_cast<uint32_t>(Column), static_cast<uint32_t>(FRowIndex), Type,
                         Value);
}

bool TSNMPGroup::SetStringColumn(int32_t Column, const std::string& Text)
{
  if (ColumnType(Column) != stOctetString || FUnregistered)
    return false;
  return FAgent.SetOctetStringValue(FBaseOID, static_cast<uint32_t>(Column), static_cast<uint32_t>(FRowIndex),
                                    Text);
}

void TSNMPGroup::Unregister()
{
  if (FUnregistered)
    return;
  // Nothing clears this flag again, so a derived destructor and the base one can both call
  // Unregister and the values are removed once.
  FUnregistered = true;
  // The wildcard takes the column's place: for row 2 this covers base.1.2, base.2.2 and so on.
  FAgent.RemoveValues(ExtendSNMPOID(FBaseOID, {SNMPOIDWildcard, static_cast<uint32_t>(FRowIndex)}));
}

void TSNMPGroup::SetRowIndex(int32_t NewIndex)
{
  if (NewIndex == FRowIndex)
    return;
  // The move needs the old index as its source, so FRowIndex changes only afterwards. Column 1 is
  // written last and lands in the new row.
  if (!FUnregistered)
    FAgent.RenumberValues(ExtendSNMPOID(FBaseOID, {SNMPOIDWildcard}), static_cast<uint32_t>(FRowIndex),
                          static_cast<uint32_t>(NewIndex));
  FRowIndex = NewIndex;
  if (FIndexColumn)
    SetIntegerColumn(1, NewIndex);
}

TSNMPGroupList::~TSNMPGroupList()
{
  // The list holds plain pointers: a row that is destroyed before the list must have been removed
  // from it.
  for (auto It = FRows.rbegin(); It != FRows.rend(); ++It)
    (*It)->Unregister();
}

void TSNMPGroupList::Add(TSNMPGroup& Row)
{
  // A row already listed is not added twice. Its index stays as it is.
  if (std::find(FRows.begin(), FRows.end(), &Row) == FRows.end())
    FRows.push_back(&Row);
}

void TSNMPGroupList::Remove(TSNMPGroup& Row, bool Renumber)
{
  const auto Found = std::find(FRows.begin(), FRows.end(), &Row);
  if (Found == FRows.end())
    return;
  const auto Next = FRows.erase(Found);
  if (!Renumber)
    return;
  // Going upwards keeps the indexes apart: after 3 is removed from 3, 4, 5, row 4 becomes 3 and
  // then 5 becomes 4. The removed row is not unregistered here, so its owner has to withdraw its
  // values first.
  for (auto It = Next; It != FRows.end(); ++It)
    (*It)->SetRowIndex((*It)->RowIndex() - 1);
}

void TSNMPGroupList::SetBaseIndex(int32_t Base)
{
  FBaseIndex = Base;
  for (size_t Position = 0; Position < FRows.size(); ++Position)
    FRows[Position]->SetRowIndex(Base + static_cast<int32_t>(Position));
}

TSNMPGroup* TSNMPGroupList::Row(int32_t Position) const
{
  if (Position < 0 || Position >= Count())
    return nullptr;
  return FRows[static_cast<size_t>(Position)];
}

TvpnRouterInformation::TvpnRouterInformation(TCorvalinSNMPServer& Agent)
    : TSNMPGroup(Agent, PrivateOID({1}), 0)
{
  // Column 6, the TimeTicks one, has no value until it is set.
  SetColumnTypes(
      *this, {stOctetString, stOctetString, stOctetString, stOctetString, stInteger, stTimeTicks, stInteger});
}

TvpnRouterHealthInformation::TvpnRouterHealthInformation(TCorvalinSNMPServer& Agent)
    : TSNMPGroup(Agent, PrivateOID({2}), 0)
{
  SetColumnTypes(*this, {stInteger, stInteger, stInteger, stInteger, stInteger, stInteger});
}

TvpnRouterInterfaceInformation::TvpnRouterInterfaceInformation(TCorvalinSNMPServer& Agent, int32_t RowIndex)
    : TSNMPGroup(Agent, PrivateOID({4, 2, 1}), RowIndex)
{
  // Makes SetRowIndex rewrite column 1 when the row moves.
  SetIndexColumn(true);
  // Paired with the -1 in the destructor, so the count follows the lifetime of the objects, not
  // Unregister.
  Agent.ChangePrivateRowCount(ptInterfaces, 1);
  const uint8_t I = stInteger;
  const uint8_t S = stOctetString;
  const uint8_t C = stCounter32;
  // Columns 7, 8, 20 and 21 are counters and stay absent until set. This call puts 0 into column
  // 1, so the index must be written after it.
  SetColumnTypes(*this, {I, S, I, I, I, I, C, C, I, S, S, I, S, S, S, S, S, I, I, C, C, I});
  // A table's index column shows the row's index from the start.
  SetIntegerColumn(1, RowIndex);
}

TvpnRouterInterfaceInformation::~TvpnRouterInterfaceInformation()
{
  Agent().ChangePrivateRowCount(ptInterfaces, -1);
  Unregister();
}

} // namespace corvalin
