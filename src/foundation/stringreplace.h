// Pattern replacement in byte strings, shared by the escaping and text code.
#pragma once

#include <string>
#include <string_view>

namespace corvalin
{

enum TReplaceFlag : unsigned
{
  rfReplaceAll = 1,
  rfIgnoreCase = 2
};
using TReplaceFlags = unsigned;

// Replaces the first occurrence of OldPattern, or every one with rfReplaceAll;
// rfIgnoreCase compares ASCII letters without case (other bytes, including
// UTF-8 sequences, exactly). Replaced text is not searched again. An empty
// OldPattern changes nothing.
std::string ReplaceString(std::string_view Text, std::string_view OldPattern, std::string_view NewPattern,
                          TReplaceFlags Flags);

inline void AssignString(std::string& Dest, const std::string& Source)
{
  Dest = Source;
}

} // namespace corvalin
