// A line of "ip rule show" is read word by word before a policy rule is
// added without netlink: the reader must stay inside the line it is given and
// take no address that does not fit its family.
#include "foundation/policyrule.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  if (Size > 4096)
    return 0;
  const std::string_view Line(reinterpret_cast<const char*>(Data), Size);
  const uint8_t From[16] = {172, 23, 0, 1};
  for (int Family : {AF_INET, AF_INET6})
  {
    TPolicyRule Rule;
    if (ReadRuleLine(Line, Family, "tun0", 200, Rule))
    {
      if (Rule.SourceLength > (Family == AF_INET ? 32 : 128))
        std::abort();
      IsSourceRule(Rule, Family, From, 200);
    }
  }
  return 0;
}
