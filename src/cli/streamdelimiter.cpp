/*
 * Joins a hash of the time stamp with one step of the shared random generator, so that delimiters
 * made within the same second can still differ.
 */
#include "cli/streamdelimiter.h"

#include "foundation/datetimetext.h"
#include "foundation/randomgenerator.h"
#include "foundation/stringhashes.h"

#include <cstdint>
#include <cstdio>

namespace corvalin
{

std::string MakeStreamDelimiter(std::string_view FileStamp)
{
  const uint32_t Hash = HashStringELF(FileStamp);
  // The upper 16 bits of the generator's new state.
  const uint32_t Random = NextRandomInRange(0, 0x10000);
  // Twelve digits and the closing null take 13 bytes.
  char Text[16];
  std::snprintf(Text, sizeof Text, "%08X%04X", static_cast<unsigned>(Hash), static_cast<unsigned>(Random));
  return Text;
}

std::string NewStreamDelimiterText()
{
  return MakeStreamDelimiter(NowFileStampStr());
}

} // namespace corvalin
