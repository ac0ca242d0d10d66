// SNMP requests arrive from any manager that reaches UDP 161: the decoder,
// the handlers and the encoder run over a fixed registry (system group,
// interface rows with Counter64 columns, a long text), with the reply
// buffer at full size and cut short. A reply must stay inside its buffer and
// come only for a request the decoder accepts.
#include "monitoring/snmpmessage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

const corvalin::TSNMPRegistry& Registry()
{
  using namespace corvalin;
  static const TSNMPRegistry Fixed = []
  {
    TSNMPRegistry R;
    R.SetText(MakeSNMPOID({1, 3, 6, 1, 2, 1, 1, 1, 0}), "Corvalin VPN Router");
    R.SetOID(MakeSNMPOID({1, 3, 6, 1, 2, 1, 1, 2, 0}), MakeSNMPOID({1, 3, 6, 1, 4, 1, 32473}));
    R.SetNumber(MakeSNMPOID({1, 3, 6, 1, 2, 1, 1, 3, 0}), stTimeTicks, 0x80000001);
    R.SetText(MakeSNMPOID({1, 3, 6, 1, 2, 1, 1, 4, 0}), std::string(1200, 'c'));
    R.SetNumber(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 1, 0}), stInteger, 3);
    for (uint32_t Row : {1u, 2u, 1000u})
    {
      R.SetText(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 2, Row}), "row");
      R.SetNumber(MakeSNMPOID({1, 3, 6, 1, 2, 1, 2, 2, 1, 10, Row}), stCounter32, Row * 1000);
      R.SetNumber(MakeSNMPOID({1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, Row}), stCounter64, int64_t{Row} << 40);
    }
    R.SetNumber(MakeSNMPOID({1, 3, 6, 1, 2, 1, 4, 20, 1, 1, 0, 0, 1, 2}), stIpAddress, 0x00000102);
    return R;
  }();
  return Fixed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  // The reply area is larger than the agent may use, so that a write past
  // its capacity shows as a changed guard byte.
  uint8_t Reply[SNMPMaxDatagram + 64];
  for (size_t Capacity : {SNMPMaxDatagram, size_t{100}})
  {
    std::memset(Reply, 0xA5, sizeof(Reply));
    const size_t Length = HandleSNMPRequest(Registry(), "public", Data, Size, Reply, Capacity);
    if (Length > Capacity)
      std::abort();
    for (size_t I = Capacity; I < sizeof(Reply); ++I)
      if (Reply[I] != 0xA5)
        std::abort();
    if (Length == 0)
      continue;
    // Only a well-formed request is answered, and the answer is a message.
    TSNMPRequest Request;
    if (DecodeSNMPRequest(Data, Size, Request) != drOK || Reply[0] != 0x30)
      std::abort();
  }
  return 0;
}
