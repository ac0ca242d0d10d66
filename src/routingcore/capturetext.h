// What the capture tool shows and keeps of a captured packet: the texts of
// its flow key, the details of a TCP header, and the tool's filter over the
// key. Stateless; any thread. Every reader takes the length of what it reads
// and reads nothing beyond it.
#pragma once

#include "routingcore/flowkey.h"
#include "routingcore/packetcapturer.h"

#include <array>
#include <cstdint>
#include <string>

namespace corvalin
{

// [0] is the consumer's own (a running number, a time); [1] segment,
// [2] protocol name, [3] source, [4] source port, [5] destination,
// [6] destination port, [7] ICMP details.
using TCapturedPacketText = std::array<std::string, 8>;

// Fills Texts[1..7] from the key; a family other than 4 or 6 sets only the
// segment text and leaves the rest as it was.
void FormatCapturedPacket(const TFlowKey& Key, TCapturedPacketText& Texts);
// "[SYN, ACK]" for 0x12; empty with no flag set.
std::string FormatTCPFlags(uint8_t Flags);
// "[SYN, ACK] Seq=1000 Ack=2001 Win=65535" for a TCP header of at least 20
// bytes; empty for a shorter one.
std::string FormatTCPDetails(const uint8_t* TCPHeader, uint32_t Length);

// The capture tool's filter: family, protocol, an address at either end and
// (TCP, UDP) a port at either end; zero fields match anything.
bool CaptureFilterMatches(const TCaptureSettings& Settings, const TFlowKey& Key);

} // namespace corvalin
