// The server_name extension of a client's hello comes from any client: the
// name found is always a non-empty piece of the input, never longer than a
// host name may be, and a copy of the input reads the same.
#include "foundation/sslserver.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  // An exact-size copy, so that a read past the end shows under the sanitizers.
  std::unique_ptr<uint8_t[]> Copy(new uint8_t[Size ? Size : 1]);
  if (Size)
    std::memcpy(Copy.get(), Data, Size);
  std::string Name;
  if (!corvalin::ParseServerNameList(Copy.get(), Size, Name))
    return 0;
  if (Name.empty() || Name.size() > 255 || Name.size() + 5 > Size)
    __builtin_trap();
  if (std::string(reinterpret_cast<const char*>(Data), Size).find(Name) == std::string::npos)
    __builtin_trap();
  return 0;
}
