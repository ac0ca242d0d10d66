// Structural UTF-8 checks: whether bytes can be taken as UTF-8 text or must be
// converted first. Overlong forms, surrogates and code points above U+10FFFF
// are not looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalin
{

// 1 for 0xxxxxxx, 2 for 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx, -1 otherwise.
int UTF8SequenceLength(uint8_t LeadByte);

// True for 10xxxxxx.
bool IsUTF8ContinuationByte(uint8_t Byte);

// True when the buffer is a run of complete sequences: every lead byte is
// followed, inside the buffer, by as many continuation bytes as it announces.
bool IsValidUTF8(const void* Buffer, size_t Length);
bool IsValidUTF8(const std::string& Text);

// True only for well-formed UTF-8 as a peer must send it: no overlong forms,
// no surrogates, nothing above U+10FFFF (websocket text, close reasons).
bool IsWellFormedUTF8(const void* Buffer, size_t Length);

// The longest head of Text of at most MaxBytes that does not end inside a
// multi-byte sequence, for fields with a byte limit of their own.
std::string UTF8Prefix(const std::string& Text, size_t MaxBytes);

} // namespace corvalin
