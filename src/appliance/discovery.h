// The datagrams of the LAN setup protocol on UDP 5000 (a setup program on a
// PC in the LAN finds appliances and gives an unconfigured one its first LAN
// address). All fields packed, numbers in network byte order:
//
//   scan request    10 bytes  magic "CORVALIN", version <= 4, type 0
//   status          97 bytes  magic, version 4, type 1, status code,
//                             serial (17), eth0 IPv4 (4), name length (1),
//                             router name (64, zero-filled after the name)
//   config request  35 bytes  magic, version <= 4, type 2, serial (17),
//                             new LAN address (4), new netmask (4)
//   config reply    27 bytes  magic, version 4, type 3 accepted / 4 refused,
//                             serial (17)
//
// The parsers read only inside the given buffer and accept exact lengths
// only; they never throw.
#pragma once

#include "appliance/routerconfigurationstatus.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalin
{

inline constexpr uint16_t DiscoveryPort = 5000;
inline constexpr uint8_t DiscoveryVersion = 4;
inline constexpr size_t DiscoveryMagicSize = 8;
inline constexpr size_t DiscoverySerialSize = 17;
inline constexpr size_t DiscoveryNameSize = 64;
inline constexpr size_t ScanRequestSize = 10;
inline constexpr size_t StatusDatagramSize = 97;
inline constexpr size_t ConfigRequestSize = 35;
inline constexpr size_t ConfigReplySize = 27;

enum TDiscoveryType : uint8_t
{
  dtScanRequest = 0,
  dtStatus = 1,
  dtConfigRequest = 2,
  dtConfigAccepted = 3,
  dtConfigRefused = 4,
};

using TDiscoverySerial = std::array<char, DiscoverySerialSize>;
using TStatusDatagram = std::array<uint8_t, StatusDatagramSize>;
using TConfigReply = std::array<uint8_t, ConfigReplySize>;

// The device serial when it has exactly 17 characters, else
// "XX-XXXXX-XX-XXXXX".
TDiscoverySerial BuildDiscoverySerial(const std::string& DeviceSerial);
// 0 unconfigured, 2 configured and unlocked, 1 configured and locked (and
// for any other value).
uint8_t DiscoveryStatusCode(TRouterConfigurationStatus Status);
// LANAddress is a network-order IPv4 value; the name is cut to 64 bytes.
TStatusDatagram BuildStatusDatagram(const TDiscoverySerial& Serial, uint32_t LANAddress,
                                    TRouterConfigurationStatus Status, const std::string& RouterName);
TConfigReply BuildConfigReply(const TDiscoverySerial& Serial, bool Accepted);

bool IsScanRequest(const uint8_t* Buffer, size_t Length);
// True for a configuration request addressed to Own (each serial read up to
// its first zero byte); Address and Netmask are network-order values.
bool ParseConfigRequest(const uint8_t* Buffer, size_t Length, const TDiscoverySerial& Own, uint32_t& Address,
                        uint32_t& Netmask);

// The readers' side of the two replies (the setup program's, and the tests').
struct TStatusFields
{
  uint8_t StatusCode = 0;
  std::string Serial;
  uint32_t LANAddress = 0;
  std::string RouterName;
};
bool ParseStatusDatagram(const uint8_t* Buffer, size_t Length, TStatusFields& Fields);
// 1 accepted, 0 refused, -1 not a reply.
int32_t ParseConfigReply(const uint8_t* Buffer, size_t Length, std::string& Serial);

} // namespace corvalin
