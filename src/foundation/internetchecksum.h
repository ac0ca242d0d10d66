// The Internet checksum (RFC 1071) of the packet path and the TCP/UDP and IPv4
// header checksums built on it. Every checksum goes through one replaceable
// routine, so a faster one can be installed at start-up.
#pragma once

#include <cstdint>

namespace corvalin
{

// Sum of Data (read as little-endian 64-bit words, as the packet lies in
// memory) plus StartSum, folded and complemented: ready to store in the
// packet without byte swapping.
using TInternetChecksumRoutine = uint16_t (*)(const void* Data, int32_t Length, uint64_t StartSum);

uint16_t PortableInternetChecksum(const void* Data, int32_t Length, uint64_t StartSum);
// Installed before any thread starts; the portable routine until then.
void SetInternetChecksumRoutine(TInternetChecksumRoutine Routine);
TInternetChecksumRoutine GetInternetChecksumRoutine();

uint16_t InternetChecksum(const void* Data, int32_t Length, uint64_t StartSum);

// The IPv4 pseudo header's sum (network-order addresses), in the order the
// checksum routine adds the packet's words: the StartSum of a transport
// checksum over Length bytes.
uint64_t IPv4PseudoHeaderSum(int32_t Length, uint32_t Source, uint32_t Destination, uint8_t Protocol);
// Over the IPv4 pseudo header (network-order addresses) and the segment,
// whose checksum field must be zero.
uint16_t TCPChecksum(const void* Segment, int32_t Length, uint32_t Source, uint32_t Destination);
// A computed 0 is returned as 0xFFFF: 0 in a UDP header means "no checksum".
uint16_t UDPChecksum(const void* Datagram, int32_t Length, uint32_t Source, uint32_t Destination);

// Recomputes the IPv4 header checksum (HeaderChecksum) and the TCP or UDP
// checksum (TransportChecksum) in place; IPv6 packets and other protocols
// are left alone.
void UpdatePacketChecksums(void* Packet, bool HeaderChecksum, bool TransportChecksum);

} // namespace corvalin
