#include "routingcore/aclprocessor.h"

#include "appliance/localserviceacls.h"

namespace corvalin
{

namespace
{

// The applied lists of the integrated services. A port no service has
// registered yet (the services whose lists are still to come) stays open,
// as before the lists were enforced.
class TLocalServiceGate final : public TACLProcessor
{
public:
  bool IsAccessAllowed(uint8_t Protocol, uint16_t Port, const uint8_t* Source, uint16_t VLAN,
                       bool FromLAN) override
  {
    return LocalServiceRules().Check(Protocol, Port, Source, VLAN, FromLAN).Access != saRefused;
  }
};

} // namespace

TProcessWide<TACLProcessor>& ProcessACLProcessor()
{
  static TProcessWide<TACLProcessor> Slot;
  return Slot;
}

TACLProcessor& GetACLProcessor()
{
  static TLocalServiceGate Gate;
  TACLProcessor* published = ProcessACLProcessor().Get();
  return published != nullptr ? *published : Gate;
}

} // namespace corvalin
