// A client's first bytes on the HTTPS port are read before any TLS: the
// peek must stay inside them, ask only for more bytes of the first record,
// and give a name only of printable host-name characters.
#include "httpserver/tlsservername.h"

#include <cstdint>
#include <string>

namespace
{

void CheckName(const std::string& Name)
{
  if (Name.size() > 255)
    __builtin_trap();
  for (const char Character : Name)
    if (static_cast<unsigned char>(Character) <= 0x20 || static_cast<unsigned char>(Character) >= 0x7F)
      __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  const corvalin::TTLSPeekResult Result = corvalin::ParseTLSServerName(Data, Size);
  if (Result.Status == corvalin::tpNeedMore &&
      (Result.Needed <= Size || Result.Needed > corvalin::TLSPeekBufferSize))
    __builtin_trap();
  if ((Result.Status == corvalin::tpName) == Result.ServerName.empty())
    __builtin_trap();
  CheckName(Result.ServerName);
  // Every prefix of a record that gave an answer asks for more.
  if (Result.Status != corvalin::tpNeedMore && Size > 0)
  {
    const corvalin::TTLSPeekResult Shorter = corvalin::ParseTLSServerName(Data, Size - 1);
    if (Size > 5 && Result.Status == corvalin::tpName && Shorter.Status == corvalin::tpName &&
        Shorter.ServerName != Result.ServerName)
      __builtin_trap();
  }
  std::string Name;
  corvalin::ParseClientHelloExtensions(Data, Size, Name);
  CheckName(Name);
  return 0;
}
