/*
 * Gives configuration objects a property table that inherits from the TConfigurableBase table
 * under their own class name.
 */
#include "config/configurableobject.h"

namespace corvalin
{

const TPropertyTable& TConfigurableObject::ClassProperties()
{
  return InheritedPropertyTable<TConfigurableObject, TConfigurableBase>("TConfigurableObject");
}

TConfigurableObject::TConfigurableObject() : TConfigurableBase(false) {}

} // namespace corvalin
