#include "appliance/localservices.h"

namespace corvalin
{

const TPropertyTable& TLocalService::ClassProperties()
{
  // Each service publishes Enabled and ApplySettings itself, where its
  // settings list them.
  static const TPropertyTable Table =
      TPropertyTableBuilder<TLocalService, TConfigurableObject>("TLocalService").Build();
  return Table;
}

} // namespace corvalin
