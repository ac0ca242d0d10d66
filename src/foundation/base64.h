// Base64 texts: the standard form (websocket handshake, mail and HTTP headers)
// and the program's URL-safe form for tokens in links and cookies, which uses
// '-', '_' and '~' in place of '+', '/' and '='.
#pragma once

#include <string>

namespace corvalin
{

// RFC 4648 alphabet with '=' padding.
std::string Base64EncodeStr(const std::string& Text);

// Bytes of a standard Base64 text. Line breaks, spaces and tabs are skipped
// and missing padding is accepted; any other character outside the alphabet,
// data after the padding or a dangling single character makes the text
// invalid, and an invalid text gives empty bytes.
std::string Base64DecodeStr(const std::string& Text);

// Base64 with '-', '_' and '~' for '+', '/' and '='; WithoutPadding drops the '~'s.
std::string Base64URLEncode(const std::string& Text, bool WithoutPadding = false);

// Decodes as Base64DecodeStr does, with '-', '_' and '~' read as '+', '/' and
// '=' and a text that is no multiple of four long taken as padded with '~'.
std::string Base64URLDecode(const std::string& Text);

} // namespace corvalin
