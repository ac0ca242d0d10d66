/*
 * Maps a channel's state to its log text and its SNMP number through one constant table; a value
 * beyond the table reads as Disconnected.
 */
#include "tunnels/channelstatus.h"

namespace corvalin
{

namespace
{

struct TStatusRow
{
  std::string_view Text;
  int32_t SNMPValue;
};

// The rows stand in the enum's order because RowOf uses the state as the index: csConnected, the
// fifth state, gives "Connected" and 1.
constexpr TStatusRow StatusRows[] = {
    {"Disconnected", 0},          {"Connecting", 2}, {"ConnectedPingtest", 4},
    {"ConnectedPingTestWait", 5}, {"Connected", 1},  {"csConnectedTooSlow", 6},
    {"ConnectedStalled", 7},      {"Error", 8},      {"Disconnecting", 3},
};

const TStatusRow& RowOf(TChannelStatus Status)
{
  const auto Index = static_cast<size_t>(Status);
  return Index < std::size(StatusRows) ? StatusRows[Index] : StatusRows[0];
}

} // namespace

std::string_view ChannelStatusText(TChannelStatus Status)
{
  return RowOf(Status).Text;
}

int32_t ChannelStatusSNMPValue(TChannelStatus Status)
{
  return RowOf(Status).SNMPValue;
}

} // namespace corvalin
