// Log messages quote what peers and users sent. Whatever bytes a message
// holds, its entry keeps at most 255 bytes with no control character left
// (so the formatted line is one line), and what it keeps is the head of the
// message written out in full: cut only between whole escapes, never inside a
// UTF-8 sequence the message held whole.
//
// Input: the message.
#include "foundation/logentry.h"
#include "foundation/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace
{

void Require(bool Condition)
{
  if (!Condition)
    std::abort();
}

bool IsControl(uint8_t Byte)
{
  return Byte < 0x20 || Byte == 0x7F;
}

// The message written out in full, and where each byte's piece of it ends.
std::string WrittenOut(std::string_view Text, std::vector<size_t>& Ends)
{
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Out;
  for (const char C : Text)
  {
    const auto Byte = static_cast<uint8_t>(C);
    if (C == '\n')
      Out += "\\n";
    else if (C == '\r')
      Out += "\\r";
    else if (C == '\t')
      Out += "\\t";
    else if (IsControl(Byte))
    {
      Out += "\\x";
      Out += Hex[Byte >> 4];
      Out += Hex[Byte & 0x0F];
    }
    else
      Out += C;
    Ends.push_back(Out.size());
  }
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  corvalin::TLogEntry Entry{};
  Entry.SetMessage(Text);
  const std::string_view Kept = Entry.Message();
  Require(Kept.size() <= corvalin::TLogEntry::MaxMessageLength);
  for (const char C : Kept)
    Require(!IsControl(static_cast<uint8_t>(C)));
  Require(corvalin::FormatEntry(Entry).find_first_of("\r\n") == std::string::npos);

  std::vector<size_t> Ends{0};
  const std::string Full = WrittenOut(Text, Ends);
  Require(Full.starts_with(Kept));
  if (Full.size() <= corvalin::TLogEntry::MaxMessageLength)
  {
    Require(Kept == Full);
    return 0;
  }
  // Cut: at the end of a byte's piece, and short of the bound by at most an
  // escape that did not fit (three bytes) and a character it left partial
  // (three more, when a lead byte announced more than the message held).
  size_t Piece = 0;
  while (Piece < Ends.size() && Ends[Piece] < Kept.size())
    ++Piece;
  Require(Piece < Ends.size() && Ends[Piece] == Kept.size());
  Require(Kept.size() + 6 >= corvalin::TLogEntry::MaxMessageLength);
  // The first byte left out does not continue a sequence whose lead was kept
  // (unless that lead announced fewer bytes than it got).
  if (Piece < Text.size() && corvalin::IsUTF8ContinuationByte(static_cast<uint8_t>(Text[Piece])))
  {
    size_t Lead = Piece;
    while (Lead > 0 && corvalin::IsUTF8ContinuationByte(static_cast<uint8_t>(Text[Lead - 1])))
      --Lead;
    if (Lead > 0)
    {
      const int Needed = corvalin::UTF8SequenceLength(static_cast<uint8_t>(Text[Lead - 1]));
      Require(Needed <= 1 || Lead - 1 + static_cast<size_t>(Needed) <= Piece);
    }
  }
  return 0;
}
