// A netlink receive of the link control thread: the walk must stay inside the
// bytes received whatever lengths and types they claim.
#include "appliance/netlinklinkmessages.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  int64_t Sum = 0;
  corvalin::WalkLinkMessages(Data, Size, [&](int32_t Index) { Sum += Index; });
  return Sum == -1 ? 1 : 0;
}
