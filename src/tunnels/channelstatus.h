// The states of a channel. Only csConnected counts as connected for its
// tunnel; every change goes through TTunnelChannel::SetStatus. The status
// texts are those of the log and the statistics stream (csConnectedTooSlow
// keeps its prefix there), the SNMP values those of the channel table.
#pragma once

#include "config/enumdescriptor.h"

#include <cstdint>
#include <string_view>

namespace corvalin
{

CORVALIN_ENUM(TChannelStatus, csDisconnected, csConnecting, csConnectedPingTest, csConnectedPingTestWait,
              csConnected, csConnectedTooSlow, csConnectedStalled, csError, csDisconnecting);

std::string_view ChannelStatusText(TChannelStatus Status);
int32_t ChannelStatusSNMPValue(TChannelStatus Status);

} // namespace corvalin
