/*
 * Converts between bytes and Base64 text in a standard and a URL-safe alphabet. Both encoders
 * share Encode and differ in alphabet and padding; both decoders share Decode and differ in a
 * 256-entry table, built at compile time, that maps a character to its value or to a mark. Decode
 * takes whole groups quickly and leaves the rest, from the first unusual character on, to a slower
 * loop that also judges the padding. Invalid text and empty text both give an empty string.
 */
#include "foundation/base64.h"

#include <array>
#include <cstdint>

namespace corvalin
{

namespace
{

constexpr char StandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The three marks lie above 63, the highest alphabet value, so one comparison with 64 tells data
// from everything else.
constexpr uint8_t Invalid = 0xFF;
constexpr uint8_t Padding = 0xFE;
constexpr uint8_t Space = 0xFD;

constexpr std::array<uint8_t, 256> MakeDecodeTable(const char* Alphabet, char Pad)
{
  std::array<uint8_t, 256> Table{};
  for (auto& Entry : Table)
    Entry = Invalid;
  for (uint8_t I = 0; I < 64; ++I)
    Table[static_cast<unsigned char>(Alphabet[I])] = I;
  Table[static_cast<unsigned char>(Pad)] = Padding;
  for (const char Ch : {'\r', '\n', ' ', '\t'})
    Table[static_cast<unsigned char>(Ch)] = Space;
  return Table;
}

// The URL-safe decoding reads the standard characters '+', '/' and '=' as
// well, so standard Base64 that reaches it still decodes.
constexpr std::array<uint8_t, 256> MakeURLDecodeTable()
{
  std::array<uint8_t, 256> Table = MakeDecodeTable(URLAlphabet, '~');
  Table['+'] = 62;
  Table['/'] = 63;
  Table['='] = Padding;
  return Table;
}

constexpr std::array<uint8_t, 256> StandardDecodeTable = MakeDecodeTable(StandardAlphabet, '=');
constexpr std::array<uint8_t, 256> URLDecodeTable = MakeURLDecodeTable();

std::string Encode(const std::string& Bytes, const char* Alphabet, char Pad, bool WithPadding)
{
  const auto* In = reinterpret_cast<const unsigned char*>(Bytes.data());
  const size_t Length = Bytes.size();
  // Sized for full padding and trimmed at the end: 4 bytes reserve 8 characters, of which 6 remain
  // without padding.
  std::string Result((Length + 2) / 3 * 4, '\0');
  char* Out = Result.data();
  size_t I = 0;
  for (; I + 3 <= Length; I += 3)
  {
    const uint32_t Group = (uint32_t(In[I]) << 16) | (uint32_t(In[I + 1]) << 8) | In[I + 2];
    *Out++ = Alphabet[(Group >> 18) & 63];
    *Out++ = Alphabet[(Group >> 12) & 63];
    *Out++ = Alphabet[(Group >> 6) & 63];
    *Out++ = Alphabet[Group & 63];
  }
  const size_t Rest = Length - I;
  if (Rest > 0)
  {
    // Missing bytes count as zero bits. The single byte "M" gives "TQ" and two padding characters;
    // "Ma" gives "TWE" and one.
    const uint32_t Group = (uint32_t(In[I]) << 16) | (Rest == 2 ? uint32_t(In[I + 1]) << 8 : 0);
    *Out++ = Alphabet[(Group >> 18) & 63];
    *Out++ = Alphabet[(Group >> 12) & 63];
    if (Rest == 2)
      *Out++ = Alphabet[(Group >> 6) & 63];
    else if (WithPadding)
      *Out++ = Pad;
    if (WithPadding)
      *Out++ = Pad;
  }
  Result.resize(static_cast<size_t>(Out - Result.data()));
  return Result;
}

// ImpliedPadding padding characters count as if they followed the text.
std::string Decode(const std::string& Text, const std::array<uint8_t, 256>& DecodeTable,
                   size_t ImpliedPadding)
{
  const auto* In = reinterpret_cast<const unsigned char*>(Text.data());
  const size_t Length = Text.size();
  // An upper bound, as blanks and padding yield nothing: 7 data characters reserve 6 bytes and
  // fill 5.
  std::string Result(Length / 4 * 3 + 3, '\0');
  char* Out = Result.data();
  size_t I = 0;

  // Whole groups of four alphabet characters, the common case.
  for (; I + 4 <= Length; I += 4)
  {
    const uint8_t A = DecodeTable[In[I]], B = DecodeTable[In[I + 1]];
    const uint8_t C = DecodeTable[In[I + 2]], D = DecodeTable[In[I + 3]];
    // Values below 64 cannot set a higher bit when combined, so one test covers all four. The
    // group is left unread for the loop below, which handles the whole remainder, including any
    // full groups after a line break.
    if ((A | B | C | D) >= 64)
      break;
    const uint32_t Group = (uint32_t(A) << 18) | (uint32_t(B) << 12) | (uint32_t(C) << 6) | D;
    *Out++ = static_cast<char>(Group >> 16);
    *Out++ = static_cast<char>(Group >> 8);
    *Out++ = static_cast<char>(Group);
  }

  // The rest one character at a time: blanks, the last group and its padding.
  uint32_t Bits = 0;
  int BitCount = 0;
  size_t DataChars = 0, PadChars = 0;
  for (; I < Length; ++I)
  {
    const uint8_t Value = DecodeTable[In[I]];
    if (Value < 64)
    {
      // Data after padding would mean two texts joined together, so it is refused.
      if (PadChars > 0)
        return std::string();
      Bits = (Bits << 6) | Value;
      BitCount += 6;
      ++DataChars;
      if (BitCount >= 8)
      {
        BitCount -= 8;
        *Out++ = static_cast<char>(Bits >> BitCount);
        // Keeps only the bits not yet written, so Bits cannot overflow however long the text is.
        Bits &= (1u << BitCount) - 1;
      }
    }
    else if (Value == Padding)
      ++PadChars;
    else if (Value != Space)
      return std::string();
  }
  // Counts only beside written padding: "TQ~" has one '~' and one implied, which completes the
  // group, while "TQ" passes as unpadded.
  if (PadChars > 0)
    PadChars += ImpliedPadding;
  // A single leftover character holds 6 bits, too few for a byte. Padding, once present, must
  // complete the group: "TQ==" passes and "TQ=" fails in the standard form.
  if (DataChars % 4 == 1 || PadChars > 2 || (PadChars > 0 && (DataChars + PadChars) % 4 != 0))
    return std::string();
  Result.resize(static_cast<size_t>(Out - Result.data()));
  return Result;
}

} // namespace

std::string Base64EncodeStr(const std::string& Text)
{
  return Encode(Text, StandardAlphabet, '=', true);
}

std::string Base64DecodeStr(const std::string& Text)
{
  return Decode(Text, StandardDecodeTable, 0);
}

std::string Base64URLEncode(const std::string& Text, bool WithoutPadding)
{
  return Encode(Text, URLAlphabet, '~', !WithoutPadding);
}

std::string Base64URLDecode(const std::string& Text)
{
  // Short texts are taken as padded with '~' up to a multiple of four.
  return Decode(Text, URLDecodeTable, (4 - Text.size() % 4) % 4);
}

} // namespace corvalin
