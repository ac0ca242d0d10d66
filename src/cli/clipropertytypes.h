// How the command line tells property types apart: the declared type name
// (compared in lower case) decides which values SHOW prints and SET takes
// as they are, and which kind word LIST writes beside a property.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

// string, ansistring and the named text types of addresses, host names,
// e-mail addresses, phone numbers and networks.
bool IsStringType(const std::string& Type);
bool IsIntegerType(const std::string& Type);
bool IsFloatType(const std::string& Type);
// Multi-line texts edited as one value.
bool IsMemoType(const std::string& Type);
bool IsPasswordType(const std::string& Type);
// A secret that spans lines (a PEM private key): a password type allowed
// more than a password's length. SETLINES takes it; nothing shows it.
bool IsMultiLineSecret(const std::string& Type, double MaxLength);
// Type kinds of plain text and numbers, for declared types outside the
// lists above.
bool IsPlainKind(int32_t Kind);
// "IPV4", "String", "Integer", "Enumeration", ... and "Unknown".
std::string KindWord(const std::string& Type, int32_t Kind);
// True, False in any letter case, or a whole number.
bool ReadsAsBoolean(const std::string& Text);

} // namespace corvalin
