// Reading whole streams and files as UTF-8 text, whatever Unicode encoding
// their byte-order mark announces.
#pragma once

#include <istream>
#include <string>

namespace corvalin
{

// Bytes to UTF-8: a UTF-8 byte-order mark is skipped; a UTF-16 mark (either
// byte order) is skipped and the rest converted; without a mark the bytes are
// taken as UTF-8 as they are. Unpaired surrogates and an odd last byte of
// UTF-16 become U+FFFD.
std::string BytesToText(const std::string& Bytes);

// BytesToText of everything from the stream's current position to its end.
std::string StreamToText(std::istream& Stream);

// The whole file as text. Other processes may read and write the file
// meanwhile. Throws std::system_error when the file cannot be opened or read.
std::string FileToString(const std::string& FileName);

} // namespace corvalin
