// The base of the lists the user interfaces edit (tunnels, users, servers
// ...): publishes "AddItem" (the name of a new item) and "DeleteItem" (the
// item to delete, chosen from the list's names) and, where the list offers
// them, registers the AJAX tools of settings lists (backup, restore,
// spreadsheet export and import). A derived list gives both actions their
// captions on its table and publishes "ClearItems" itself where emptying the
// whole list is offered (a published action is also reachable from a stored
// or restored file, so no list gets it unasked):
//
//   class TServerList : public TSettingsListOf<TServer>
//   {
//     TServerList() : TSettingsListOf<TServer>(ltBackupAndSpreadsheet) { ... }
//   };
//   TPropertyTableBuilder<C, TSettingsList>("TServerList")
//       .Describe("AddItem", Shown("Add server", "Name of the server to add.").NotStored().Limits(0, 64))
//       .Describe("DeleteItem", Shown("Delete server", "Server to delete.").NotStored().Limits(0, 64))
//       .Add("ClearItems", NoGetter, &C::SetClearItems, Hidden)
#pragma once

#include "config/configurablecollection.h"

namespace corvalin
{

enum TSettingsListTools
{
  ltNone,
  ltBackupAndSpreadsheet,
};

class TSettingsList : public TConfigurableCollection
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TSettingsList(TItemClass ItemClass, TSettingsListTools Tools);
};

template <typename TItem>
using TSettingsListOf = TConfigurableCollectionOf<TItem, TSettingsList>;

} // namespace corvalin
