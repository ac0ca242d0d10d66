/*
 * Packs one statistics message into a fixed-size block and reads it back. The kind comes first as
 * four bytes in the machine's own byte order, followed by four texts at fixed offsets, each a
 * length byte and its characters.
 */
#include "monitoring/tunnelstatsmessage.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr int32_t ObjectOffset = 4;
// The name fields start 64 bytes apart, room for the length byte and 63 characters. NameLength
// must stay within that, as the assertion below checks only where the value field ends.
constexpr int32_t ItemOffset = 68;
constexpr int32_t KeyOffset = 132;
constexpr int32_t ValueOffset = 196;

void WriteText(uint8_t* Field, std::string_view Text, int32_t Length)
{
  // Longer text is cut without notice. Length may not exceed 255, since the count is kept in one
  // byte.
  const size_t Count = std::min<size_t>(Text.size(), size_t(Length));
  Field[0] = uint8_t(Count);
  std::memcpy(Field + 1, Text.data(), Count);
}

std::string_view ReadText(const uint8_t* Field, int32_t Length)
{
  // The count read is capped too, so the view into the block stays inside its field.
  const size_t Count = std::min<size_t>(Field[0], size_t(Length));
  return std::string_view(reinterpret_cast<const char*>(Field + 1), Count);
}

} // namespace

static_assert(ValueOffset + 1 + TTunnelStatsMessage::ValueLength == TTunnelStatsMessage::Size);

void TTunnelStatsMessage::Write(uint8_t* Block, int32_t Kind, std::string_view Object, std::string_view Item,
                                std::string_view Key, std::string_view Value)
{
  std::memcpy(Block, &Kind, sizeof(Kind));
  WriteText(Block + ObjectOffset, Object, NameLength);
  WriteText(Block + ItemOffset, Item, NameLength);
  WriteText(Block + KeyOffset, Key, NameLength);
  WriteText(Block + ValueOffset, Value, ValueLength);
}

TTunnelStatsMessage TTunnelStatsMessage::Read(const uint8_t* Block)
{
  TTunnelStatsMessage Message;
  std::memcpy(&Message.Kind, Block, sizeof(Message.Kind));
  Message.Object = ReadText(Block + ObjectOffset, NameLength);
  Message.Item = ReadText(Block + ItemOffset, NameLength);
  Message.Key = ReadText(Block + KeyOffset, NameLength);
  Message.Value = ReadText(Block + ValueOffset, ValueLength);
  return Message;
}

void TTunnelStatsMessage::AppendFullName(std::string& Name, const TTunnelStatsMessage& Message)
{
  Name.append(Message.Object).push_back('.');
  // "hub", "wan1" and "Loss" give "hub.wan1.Loss"; with an empty item it is "hub.Loss".
  if (!Message.Item.empty())
    Name.append(Message.Item).push_back('.');
  Name.append(Message.Key);
}

} // namespace corvalin
