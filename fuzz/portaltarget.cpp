// The captive portal's "uri" parameter comes from any browser: whatever it
// decodes to, an address the portal accepts gives a Location value without
// a byte that could end or split a header field, and stays acceptable once
// encoded.
#include "configeditors/portaltarget.h"
#include "foundation/base64.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  for (const std::string& Target : {Text, corvalin::Base64URLDecode(Text)})
  {
    const std::string Location = corvalin::EncodeLocation(Target);
    for (char C : Location)
    {
      const auto Byte = static_cast<unsigned char>(C);
      if (Byte <= 0x20 || Byte >= 0x7F || C == '<' || C == '>' || C == '"')
        __builtin_trap();
    }
    if (corvalin::IsPortalTarget(Target) && Location.size() <= corvalin::MaxPortalTargetLength &&
        !corvalin::IsPortalTarget(Location))
      __builtin_trap();
  }
  return 0;
}
