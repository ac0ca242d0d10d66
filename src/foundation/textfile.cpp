/*
 * Turns raw bytes into UTF-8 text. FileToString and StreamToText gather the entire input in memory
 * and hand it to BytesToText, which picks the conversion from the leading mark. The UTF-16
 * branches decode unit by unit and append through AppendUTF8; the other branches copy bytes
 * without checking them.
 */
#include "foundation/textfile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <system_error>

namespace corvalin
{

namespace
{

constexpr uint32_t ReplacementCharacter = 0xFFFD;

// 0x20AC, for example, takes the three-byte branch and becomes E2 82 AC.
void AppendUTF8(std::string& Out, uint32_t CodePoint)
{
  if (CodePoint < 0x80)
    Out += static_cast<char>(CodePoint);
  else if (CodePoint < 0x800)
  {
    Out += static_cast<char>(0xC0 | (CodePoint >> 6));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  }
  else if (CodePoint < 0x10000)
  {
    Out += static_cast<char>(0xE0 | (CodePoint >> 12));
    Out += static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  }
  else
  {
    Out += static_cast<char>(0xF0 | (CodePoint >> 18));
    Out += static_cast<char>(0x80 | ((CodePoint >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  }
}

// Begin must not lie past the end of Bytes, because the unsigned subtraction would wrap;
// BytesToText passes 2 only after matching a two-byte mark.
std::string UTF16ToUTF8(const std::string& Bytes, size_t Begin, bool BigEndian)
{
  const auto* In = reinterpret_cast<const unsigned char*>(Bytes.data());
  const size_t Units = (Bytes.size() - Begin) / 2;
  auto Unit = [&](size_t Index) -> uint32_t
  {
    const size_t At = Begin + Index * 2;
    return BigEndian ? (uint32_t(In[At]) << 8) | In[At + 1] : (uint32_t(In[At + 1]) << 8) | In[At];
  };
  std::string Result;
  Result.reserve(Units * 3 / 2);
  for (size_t I = 0; I < Units; ++I)
  {
    const uint32_t First = Unit(I);
    if (First >= 0xD800 && First < 0xDC00 && I + 1 < Units)
    {
      const uint32_t Second = Unit(I + 1);
      if (Second >= 0xDC00 && Second < 0xE000)
      {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUTF8(Result, 0x10000 + ((First - 0xD800) << 10) + (Second - 0xDC00));
        ++I;
        continue;
      }
    }
    // An unpaired high surrogate uses up only its own unit, so the unit after it is still decoded
    // in the next round.
    AppendUTF8(Result, First >= 0xD800 && First < 0xE000 ? ReplacementCharacter : First);
  }
  if ((Bytes.size() - Begin) % 2 != 0)
    AppendUTF8(Result, ReplacementCharacter);
  return Result;
}

bool StartsWith(const std::string& Bytes, std::initializer_list<unsigned char> Mark)
{
  if (Bytes.size() < Mark.size())
    return false;
  size_t I = 0;
  for (const unsigned char Byte : Mark)
    if (static_cast<unsigned char>(Bytes[I++]) != Byte)
      return false;
  return true;
}

struct TFileCloser
{
  // unique_ptr skips the deleter for null, so a failed fopen never reaches fclose.
  void operator()(std::FILE* File) const { std::fclose(File); }
};

} // namespace

std::string BytesToText(const std::string& Bytes)
{
  if (StartsWith(Bytes, {0xEF, 0xBB, 0xBF}))
    return Bytes.substr(3);
  if (StartsWith(Bytes, {0xFF, 0xFE}))
    return UTF16ToUTF8(Bytes, 2, false);
  if (StartsWith(Bytes, {0xFE, 0xFF}))
    return UTF16ToUTF8(Bytes, 2, true);
  return Bytes;
}

std::string StreamToText(std::istream& Stream)
{
  std::string Bytes{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
  return BytesToText(Bytes);
}

std::string FileToString(const std::string& FileName)
{
  std::unique_ptr<std::FILE, TFileCloser> File(std::fopen(FileName.c_str(), "rbe"));
  if (!File)
    throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + FileName + "\"");
  std::string Bytes;
  char Buffer[65536];
  size_t Count;
  while ((Count = std::fread(Buffer, 1, sizeof Buffer, File.get())) > 0)
    Bytes.append(Buffer, Count);
  // fread answers 0 both at the end and on an error; only ferror tells a complete file from a
  // truncated read.
  if (std::ferror(File.get()))
    throw std::system_error(errno, std::generic_category(), "Cannot read file \"" + FileName + "\"");
  return BytesToText(Bytes);
}

} // namespace corvalin
