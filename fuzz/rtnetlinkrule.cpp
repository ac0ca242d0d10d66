// A policy rule listing's messages are read field by field before a rule is
// added: the reader must stay inside the message length it is given, however
// the header and attributes claim otherwise.
#include "foundation/rtnetlink.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  if (Size < sizeof(nlmsghdr) || Size > 4096)
    return 0;
  // An exact copy (aligned for the header), so that any read past it is
  // caught. The message length is bounded by what arrived, as the receive
  // loop's own check does before any message is handed on.
  std::vector<uint32_t> Words((Size + 3) / 4);
  auto* Bytes = reinterpret_cast<uint8_t*>(Words.data());
  std::memcpy(Bytes, Data, Size);
  auto* Header = reinterpret_cast<nlmsghdr*>(Bytes);
  if (Header->nlmsg_len < sizeof(nlmsghdr) || Header->nlmsg_len > Size)
    return 0;
  const uint8_t From[16] = {172, 23, 0, 1};
  for (int Family : {AF_INET, AF_INET6})
    for (uint32_t Table : {200u, 1000u})
      IsSourceRule(Header, Family, From, Table);
  return 0;
}
