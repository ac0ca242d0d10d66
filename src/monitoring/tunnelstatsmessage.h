// The fixed 452-byte block a statistics message travels in from the posting
// threads to the statistics stream writer: a 32-bit kind and four
// length-prefixed texts (one length byte, then the characters), cut to their
// fields.
//
//   offset   0  kind    int32
//   offset   4  object  up to 63 characters
//   offset  68  item    up to 63 characters
//   offset 132  key     up to 63 characters
//   offset 196  value   up to 255 characters
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

enum TTunnelStatsKind : int32_t
{
  skDeleteObject = 1001,
  skDetailValue = 1002, // only to clients of level 3 and higher
  skDeleteItem = 1011,
  skValue = 1012,
  skItemValue = 1013,
};

struct TTunnelStatsMessage
{
  static constexpr int32_t Size = 452;
  static constexpr int32_t NameLength = 63;
  static constexpr int32_t ValueLength = 255;

  int32_t Kind = 0;
  // Views into the block they were read from.
  std::string_view Object;
  std::string_view Item;
  std::string_view Key;
  std::string_view Value;

  // Writes the message into Block (Size bytes), every text cut to its field.
  static void Write(uint8_t* Block, int32_t Kind, std::string_view Object, std::string_view Item,
                    std::string_view Key, std::string_view Value);
  // Reads a block; a length byte larger than its field is read as the field.
  static TTunnelStatsMessage Read(const uint8_t* Block);

  // object.item.key, or object.key without an item.
  static void AppendFullName(std::string& Name, const TTunnelStatsMessage& Message);
};

} // namespace corvalin
