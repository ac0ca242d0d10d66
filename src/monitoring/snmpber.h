// The BER pieces the SNMP agent reads and writes: tags, headers (short form
// and one or two length octets), the value encoders whose results the
// registry keeps, and a bounded reader of tag-length pairs for requests.
//
// Unsigned application types (Counter32, Gauge32, TimeTicks, Counter64) get a
// leading zero octet when their top bit is set, so that strict decoders never
// read them as negative; IpAddress is always four octets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

enum TSNMPTag : uint8_t
{
  stInteger = 0x02,
  stOctetString = 0x04,
  stNull = 0x05,
  stObjectIdentifier = 0x06,
  stSequence = 0x30,
  stIpAddress = 0x40,
  stCounter32 = 0x41,
  stGauge32 = 0x42,
  stTimeTicks = 0x43,
  stOpaque = 0x44,
  stCounter64 = 0x46,
  stNoSuchObject = 0x80,
  stNoSuchInstance = 0x81,
  stEndOfMibView = 0x82,
  stGetRequest = 0xA0,
  stGetNextRequest = 0xA1,
  stResponse = 0xA2,
  stSetRequest = 0xA3,
  stTrap = 0xA4,
  stGetBulkRequest = 0xA5,
  stInformRequest = 0xA6,
};

// Header bytes for a content of Length (up to 65535): 2, 3 or 4.
size_t BERHeaderLength(size_t Length);
void AppendBERHeader(std::string& Out, uint8_t Tag, size_t Length);

// Complete TLVs appended to Out. False (Out unchanged) when the value cannot
// be encoded.
void AppendBERInteger(std::string& Out, int64_t Value);
void AppendBERUnsigned(std::string& Out, uint8_t Tag, uint64_t Value);
void AppendBERIpAddress(std::string& Out, uint32_t HostOrderAddress);
bool AppendBEROctetString(std::string& Out, const std::string& Bytes);
bool AppendBEROID(std::string& Out, const std::vector<uint32_t>& SubIds);
// Bytes AppendBERInteger writes for Value.
size_t BERIntegerLength(int64_t Value);

// Reads tag-length pairs inside a buffer, never past its end.
class TBERReader
{
public:
  TBERReader(const uint8_t* Data, size_t Length) : FData(Data), FLength(Length) {}

  // The next header; false for a tag the agent does not accept, three or
  // more length octets, or a header that runs past the end. The indefinite
  // form (0x80) reads as length 0.
  bool ReadHeader(uint8_t& Tag, size_t& Length);
  // Skips Length bytes; false when fewer are left.
  bool Skip(size_t Length);
  // Big-endian, the sign from the first byte, the low 32 bits of longer ones.
  bool ReadInteger(size_t Length, int32_t& Value);
  // The sub-identifiers of an OBJECT IDENTIFIER content of Length bytes;
  // false for an empty or open-ended content or a sub-identifier above 32 bits.
  bool ReadOID(size_t Length, std::vector<uint32_t>& SubIds);
  bool ReadBytes(size_t Length, std::string& Bytes);

  size_t Left() const { return FLength - FPosition; }
  size_t Position() const { return FPosition; }

private:
  const uint8_t* FData;
  size_t FLength;
  size_t FPosition = 0;
};

// Whether the agent accepts this tag anywhere in a request.
bool IsAcceptedSNMPTag(uint8_t Tag);

} // namespace corvalin
