/*
 * Builds and reads the fixed-size datagrams with which a setup program finds appliances and sends
 * one a new LAN address. The builders start from a zeroed array, write the common ten-byte head
 * with PutHead and copy the fields to fixed offsets. The parsers check the exact length and the
 * head before they use a field, and they write to their output parameters only after all checks
 * have passed. Addresses are copied byte for byte both ways, without any byte-order conversion.
 */
#include "appliance/discovery.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr char Magic[DiscoveryMagicSize] = {'C', 'O', 'R', 'V', 'A', 'L', 'I', 'N'};
constexpr const char* PlaceholderSerial = "XX-XXXXX-XX-XXXXX";

// Magic, version (at most MaxVersion) and type at the head of the buffer.
bool HasHead(const uint8_t* Buffer, size_t Length, uint8_t Type)
{
  // The null and length tests must stay first: && stops at the first false part, so a short buffer
  // is not read. Older versions pass: with DiscoveryVersion 4, version 2 is accepted and version 5
  // is refused.
  return Buffer != nullptr && Length >= DiscoveryMagicSize + 2 &&
         std::memcmp(Buffer, Magic, DiscoveryMagicSize) == 0 && Buffer[8] <= DiscoveryVersion &&
         Buffer[9] == Type;
}

template <size_t N>
void PutHead(std::array<uint8_t, N>& Datagram, uint8_t Type)
{
  std::memcpy(Datagram.data(), Magic, DiscoveryMagicSize);
  Datagram[8] = DiscoveryVersion;
  Datagram[9] = Type;
}

// A serial field as text: up to 17 characters, ending before a zero byte.
std::string SerialText(const void* Field)
{
  const char* Text = static_cast<const char*>(Field);
  return std::string(Text, strnlen(Text, DiscoverySerialSize));
}

// Copies instead of casting the pointer, because fields lie at unaligned offsets such as 27 and
// 31.
uint32_t ReadValue(const uint8_t* At)
{
  uint32_t Value;
  std::memcpy(&Value, At, sizeof(Value));
  return Value;
}

} // namespace

TDiscoverySerial BuildDiscoverySerial(const std::string& DeviceSerial)
{
  // The two choices differ in type, so the result is a temporary string, which the reference keeps
  // alive until the function returns. Both are 17 characters long, so the copy below fills the
  // array and leaves no closing zero.
  const std::string& Text = DeviceSerial.size() == DiscoverySerialSize ? DeviceSerial : PlaceholderSerial;
  TDiscoverySerial Serial{};
  std::memcpy(Serial.data(), Text.data(), DiscoverySerialSize);
  return Serial;
}

uint8_t DiscoveryStatusCode(TRouterConfigurationStatus Status)
{
  switch (Status)
  {
  case rcUnconfigured:
    return 0;
  case rcConfiguredUnlocked:
    return 2;
  default:
    return 1;
  }
}

TStatusDatagram BuildStatusDatagram(const TDiscoverySerial& Serial, uint32_t LANAddress,
                                    TRouterConfigurationStatus Status, const std::string& RouterName)
{
  TStatusDatagram Datagram{};
  PutHead(Datagram, dtStatus);
  Datagram[10] = DiscoveryStatusCode(Status);
  std::memcpy(&Datagram[11], Serial.data(), DiscoverySerialSize);
  std::memcpy(&Datagram[28], &LANAddress, sizeof(LANAddress));
  // A name of 70 bytes is cut to 64, which fills the datagram exactly (33 + 64 = 97).
  const size_t NameLength = std::min(RouterName.size(), DiscoveryNameSize);
  Datagram[32] = static_cast<uint8_t>(NameLength);
  std::memcpy(&Datagram[33], RouterName.data(), NameLength);
  return Datagram;
}

TConfigReply BuildConfigReply(const TDiscoverySerial& Serial, bool Accepted)
{
  TConfigReply Datagram{};
  PutHead(Datagram, Accepted ? dtConfigAccepted : dtConfigRefused);
  std::memcpy(&Datagram[10], Serial.data(), DiscoverySerialSize);
  return Datagram;
}

bool IsScanRequest(const uint8_t* Buffer, size_t Length)
{
  return Length == ScanRequestSize && HasHead(Buffer, Length, dtScanRequest);
}

bool ParseConfigRequest(const uint8_t* Buffer, size_t Length, const TDiscoverySerial& Own, uint32_t& Address,
                        uint32_t& Netmask)
{
  if (Length != ConfigRequestSize || !HasHead(Buffer, Length, dtConfigRequest))
    return false;
  if (SerialText(&Buffer[10]) != SerialText(Own.data()))
    return false;
  Address = ReadValue(&Buffer[27]);
  Netmask = ReadValue(&Buffer[31]);
  return true;
}

bool ParseStatusDatagram(const uint8_t* Buffer, size_t Length, TStatusFields& Fields)
{
  // The name length comes from the sender, so it is bounded here before the name is read; 64 is
  // the most that fits behind offset 33.
  if (Length != StatusDatagramSize || !HasHead(Buffer, Length, dtStatus) || Buffer[32] > DiscoveryNameSize)
    return false;
  Fields.StatusCode = Buffer[10];
  Fields.Serial = SerialText(&Buffer[11]);
  Fields.LANAddress = ReadValue(&Buffer[28]);
  Fields.RouterName.assign(reinterpret_cast<const char*>(&Buffer[33]), Buffer[32]);
  return true;
}

int32_t ParseConfigReply(const uint8_t* Buffer, size_t Length, std::string& Serial)
{
  if (Length != ConfigReplySize)
    return -1;
  const bool Accepted = HasHead(Buffer, Length, dtConfigAccepted);
  if (!Accepted && !HasHead(Buffer, Length, dtConfigRefused))
    return -1;
  Serial = SerialText(&Buffer[10]);
  return Accepted ? 1 : 0;
}

} // namespace corvalin
