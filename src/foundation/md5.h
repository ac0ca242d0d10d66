// MD5 of files and cached contents, for entity tags and update checks.
#pragma once

#include <istream>
#include <string>

namespace corvalin
{

class TStream;

// Size of the pieces in which streams are read.
constexpr size_t MD5StreamChunk = 65536;

// 32 lower-case hexadecimal digits of the MD5 of everything from the stream's
// current position to its end, read in pieces of MD5StreamChunk bytes. A
// stream that delivers fewer bytes than its size announces gives empty text:
// a digest of part of the data would pass for the digest of the whole.
// Throws std::runtime_error when OpenSSL fails.
std::string MD5OfStreamHex(std::istream& Stream);
// The same for a byte stream read until it delivers nothing more; its errors
// pass to the caller.
std::string MD5OfStreamHex(TStream& Stream);

} // namespace corvalin
