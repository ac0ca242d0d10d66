// A byte-to-text replacement table applied in one pass with one allocation:
// the engine behind every escaping of XML, HTML, JavaScript, file names and
// hexadecimal dumps.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class TCharReplacer
{
public:
  // Every byte copied unchanged.
  TCharReplacer();

  // An empty Text means the byte is copied unchanged; a byte cannot be
  // replaced by nothing.
  void SetReplacement(unsigned char Ch, std::string_view Text);

  // Result holds the replaced bytes; empty for a Length of 0 or below.
  void ReplaceBuffer(const void* Source, int64_t Length, std::string& Result) const;
  // The same, added after what Result holds already.
  void AppendBuffer(const void* Source, int64_t Length, std::string& Result) const;
  std::string Replace(std::string_view Text) const;

private:
  // While every replacement fits in eight bytes each byte is copied as one
  // 8-byte store of its slot followed by a step of its length.
  static constexpr int32_t SlotWidth = 8;

  std::array<std::string, 256> FReplacements;
  int32_t FLongest = 1;
  std::array<uint64_t, 256> FSlots{};
  std::array<uint8_t, 256> FSlotLengths{};
};

} // namespace corvalin
