// The delay line's command-line words: "QUEUE:DELAY_MS" names one netfilter
// queue and the one-way delay of its packets. Read strictly: a word that is
// not two plain numbers in range is refused, never half taken.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvalin
{

struct TDelaySpec
{
  uint16_t Queue = 0;
  int64_t DelayUs = 0;
};

// Delays above a minute are refused: no emulated link is that slow, and a typo
// would hold every packet for good.
inline constexpr int64_t MaxDelayMs = 60000;

inline std::optional<TDelaySpec> ParseDelaySpec(std::string_view Text)
{
  const size_t Colon = Text.find(':');
  if (Colon == std::string_view::npos || Colon == 0 || Colon + 1 == Text.size())
    return std::nullopt;
  auto Number = [](std::string_view Part, uint64_t Limit) -> std::optional<uint64_t>
  {
    uint64_t Value = 0;
    const auto [End, Error] = std::from_chars(Part.data(), Part.data() + Part.size(), Value);
    if (Error != std::errc() || End != Part.data() + Part.size() || Value > Limit)
      return std::nullopt;
    return Value;
  };
  // Fractions of a millisecond are allowed ("2.5"): one decimal place is
  // enough for links of a few milliseconds.
  std::string_view DelayText = Text.substr(Colon + 1);
  uint64_t Tenths = 0;
  const size_t Dot = DelayText.find('.');
  if (Dot != std::string_view::npos)
  {
    const auto Fraction = Number(DelayText.substr(Dot + 1), 9);
    if (!Fraction || DelayText.size() != Dot + 2)
      return std::nullopt;
    Tenths = *Fraction;
    DelayText = DelayText.substr(0, Dot);
  }
  const auto Queue = Number(Text.substr(0, Colon), 65535);
  const auto Ms = Number(DelayText, MaxDelayMs);
  if (!Queue || !Ms || (*Ms == MaxDelayMs && Tenths > 0))
    return std::nullopt;
  return TDelaySpec{static_cast<uint16_t>(*Queue), static_cast<int64_t>(*Ms * 1000 + Tenths * 100)};
}

} // namespace corvalin
