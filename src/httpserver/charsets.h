// Character sets of web replies and cached files, as 16-bit identifiers into
// the table of IANA names: 0 is none, 223 "ISO-8859-1", 695 "UTF-8". Only
// those three are used; every other identifier has no name here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class TStream;

constexpr uint16_t csNone = 0;
constexpr uint16_t csISO8859_1 = 223;
constexpr uint16_t csUTF8 = 695;

// How much of a file the detection reads.
constexpr int64_t CharsetDetectionBytes = 65536;

// The IANA name, empty for an identifier without one.
std::string_view CharsetName(uint16_t Identifier);

// "; charset=" and the name, for a Content-Type value; empty for 0 or an
// identifier without a name.
std::string CharsetSuffix(uint16_t Identifier);

// UTF-8 when the bytes are well-formed UTF-8, else ISO-8859-1; none for no
// bytes. When More says the bytes are the start of something longer, a
// sequence cut at their end does not count against UTF-8.
uint16_t DetectCharset(const void* Data, size_t Length, bool More = false);

// DetectCharset of the stream's first CharsetDetectionBytes; the stream is
// left at position 0.
uint16_t DetectStreamCharset(TStream& Stream);

} // namespace corvalin
