/*
 * Builds the property table the settings lists share on top of the collection's own, and adds the
 * list tools during construction when asked.
 */
#include "config/settingslist.h"

#include "config/configtypes.h"

namespace corvalin
{

const TPropertyTable& TSettingsList::ClassProperties()
{
  using C = TSettingsList;
  // Built once, on first use. Both actions have a setter only.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableCollection>("TSettingsList")
          .Add<std::string>("AddItem", NoGetter, &C::SetAddItem)
          .Add<TConfigurableCollectionEnumerationString>("DeleteItem", NoGetter, &C::SetDeleteItem)
          .Build();
  return Table;
}

TSettingsList::TSettingsList(TItemClass ItemClass, TSettingsListTools Tools)
    : TConfigurableCollection(std::move(ItemClass))
{
  if (Tools == ltBackupAndSpreadsheet)
    AddSettingsCollectionTools(AJAXTools());
}

} // namespace corvalin
