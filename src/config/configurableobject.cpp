#include "config/configurableobject.h"

namespace corvalin {

const TPropertyTable& TConfigurableObject::ClassProperties()
{
  static const TPropertyTable Table =
      TPropertyTableBuilder<TConfigurableObject, TConfigurableBase>("TConfigurableObject").Build();
  return Table;
}

TConfigurableObject::TConfigurableObject() : TConfigurableBase(false) {}

} // namespace corvalin
