#include "httpserver/charsets.h"

#include "foundation/streams.h"
#include "foundation/utf8.h"

#include <algorithm>
#include <vector>

namespace corvalin
{

std::string_view CharsetName(uint16_t Identifier)
{
  switch (Identifier)
  {
  case csISO8859_1:
    return "ISO-8859-1";
  case csUTF8:
    return "UTF-8";
  default:
    return {};
  }
}

std::string CharsetSuffix(uint16_t Identifier)
{
  const std::string_view Name = CharsetName(Identifier);
  if (Name.empty())
    return {};
  return "; charset=" + std::string(Name);
}

uint16_t DetectCharset(const void* Data, size_t Length, bool More)
{
  if (Length == 0)
    return csNone;
  const auto* Bytes = static_cast<const uint8_t*>(Data);
  if (More)
  {
    // A sequence cut by the window: its lead byte lies among the last three
    // bytes and announces more than is left.
    for (size_t Back = 1; Back <= 3 && Back <= Length; ++Back)
    {
      const int Need = UTF8SequenceLength(Bytes[Length - Back]);
      if (Need > 1 && static_cast<size_t>(Need) > Back)
      {
        Length -= Back;
        break;
      }
      if (Need != -1)
        break;
    }
  }
  return IsValidUTF8(Bytes, Length) ? csUTF8 : csISO8859_1;
}

uint16_t DetectStreamCharset(TStream& Stream)
{
  try
  {
    const int64_t Size = Stream.Size();
    if (Size <= 0)
      return csNone;
    std::vector<uint8_t> Head(static_cast<size_t>(std::min(Size, CharsetDetectionBytes)));
    Stream.Seek(0, soBeginning);
    const int64_t Got = Stream.Read(Head.data(), static_cast<int64_t>(Head.size()));
    Stream.Seek(0, soBeginning);
    return DetectCharset(Head.data(), static_cast<size_t>(Got), Size > Got);
  }
  catch (const EStreamError&)
  {
    // A stream that cannot be read carries no text to name a character set for.
    return csNone;
  }
}

} // namespace corvalin
