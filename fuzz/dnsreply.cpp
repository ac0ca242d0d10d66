// A DNS reply datagram comes from the network: the parser must stay inside it
// whatever it holds (pointer loops, labels past the end, cut records).
#include "foundation/dnspacket.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  std::string_view Datagram(reinterpret_cast<const char*>(Data), Size);
  uint16_t Id = 0;
  corvalin::PeekDNSReplyId(Datagram, Id);
  for (uint16_t Type : {uint16_t(1), uint16_t(28), uint16_t(12)})
  {
    corvalin::TDNSReply Reply;
    corvalin::ParseDNSReply(Datagram, Id, "example.test", Type, Reply);
  }
  return 0;
}
