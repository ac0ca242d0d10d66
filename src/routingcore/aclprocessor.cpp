#include "routingcore/aclprocessor.h"

namespace corvalin
{

namespace
{

class TAllowAllACLs final : public TACLProcessor
{
public:
  bool IsAccessAllowed(uint8_t, uint16_t, const uint8_t*, uint16_t, bool) override { return true; }
};

} // namespace

TProcessWide<TACLProcessor>& ProcessACLProcessor()
{
  static TProcessWide<TACLProcessor> Slot;
  return Slot;
}

TACLProcessor& GetACLProcessor()
{
  static TAllowAllACLs AllowAll;
  TACLProcessor* published = ProcessACLProcessor().Get();
  return published != nullptr ? *published : AllowAll;
}

} // namespace corvalin
