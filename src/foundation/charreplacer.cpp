/*
 * Expands bytes through a 256-entry table in one pass over the input. Each replacement is kept
 * twice, as full text and as an 8-byte slot with a length, and the longest one decides which copy
 * the loop uses. The output is first sized for the worst case and cut to the bytes really written
 * at the end.
 */
#include "foundation/charreplacer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace corvalin
{

TCharReplacer::TCharReplacer()
{
  // The zeroed slot lengths would drop every byte, so each byte is first mapped to itself.
  for (unsigned Ch = 0; Ch < 256; ++Ch)
    SetReplacement(static_cast<unsigned char>(Ch), {});
}

void TCharReplacer::SetReplacement(unsigned char Ch, std::string_view Text)
{
  FReplacements[Ch] = std::string(Text);
  // FLongest only grows: shortening a long replacement later keeps the slower loop, with the same
  // result.
  if (static_cast<size_t>(FLongest) < Text.size())
    FLongest = static_cast<int32_t>(std::min<size_t>(Text.size(), std::numeric_limits<int32_t>::max()));

  const std::string_view Effective =
      Text.empty() ? std::string_view(reinterpret_cast<const char*>(&Ch), 1) : Text;
  uint64_t Slot = 0;
  // A longer text is cut to 8 bytes here, which does no harm because FLongest then rules out the
  // slot loop.
  std::memcpy(&Slot, Effective.data(), std::min<size_t>(Effective.size(), SlotWidth));
  FSlots[Ch] = Slot;
  FSlotLengths[Ch] = static_cast<uint8_t>(std::min<size_t>(Effective.size(), SlotWidth));
}

void TCharReplacer::ReplaceBuffer(const void* Source, int64_t Length, std::string& Result) const
{
  Result.clear();
  AppendBuffer(Source, Length, Result);
}

void TCharReplacer::AppendBuffer(const void* Source, int64_t Length, std::string& Result) const
{
  if (Length <= 0)
    return;
  const size_t Start = Result.size();
  const size_t Count = static_cast<size_t>(Length);
  const size_t Longest = static_cast<size_t>(FLongest);
  // Dividing instead of multiplying keeps the test itself from overflowing; FLongest starts at 1,
  // so the divisor is not zero.
  if (Count > (Result.max_size() - SlotWidth - Start) / Longest)
    throw std::length_error("TCharReplacer: text too long");

  const auto* In = static_cast<const unsigned char*>(Source);
  const auto* End = In + Count;
  if (FLongest <= SlotWidth)
  {
    // Slack of one slot so the last store may run past the worst case.
    Result.resize(Start + Count * Longest + SlotWidth);
    char* Out = Result.data() + Start;
    for (; In != End; ++In)
    {
      // All 8 bytes are stored, but Out moves by the real length: a 5-byte text leaves 3 spare
      // bytes that the next store overwrites or the final resize cuts off.
      std::memcpy(Out, &FSlots[*In], SlotWidth);
      Out += FSlotLengths[*In];
    }
    Result.resize(static_cast<size_t>(Out - Result.data()));
    return;
  }

  Result.resize(Start + Count * Longest);
  char* Out = Result.data() + Start;
  for (; In != End; ++In)
  {
    const std::string& Replacement = FReplacements[*In];
    if (Replacement.empty())
      *Out++ = static_cast<char>(*In);
    else
    {
      std::memcpy(Out, Replacement.data(), Replacement.size());
      Out += Replacement.size();
    }
  }
  Result.resize(static_cast<size_t>(Out - Result.data()));
}

std::string TCharReplacer::Replace(std::string_view Text) const
{
  std::string Result;
  if (!Text.empty())
    ReplaceBuffer(Text.data(), static_cast<int64_t>(Text.size()), Result);
  return Result;
}

} // namespace corvalin
