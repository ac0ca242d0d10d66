/*
 * Three separate steps for an address that comes back with a request: a check of its form, an
 * encoding for a header value and a keyed tag. The first two keep no state. The signer holds its
 * key for life, so a tag verifies only under the key that made it. None of the steps calls
 * another, so passing one says nothing about the others.
 */
#include "configeditors/portaltarget.h"

#include "foundation/hmacsha1.h"
#include "foundation/randomtoken.h"
#include "tunnels/handshaketext.h"

#include <cstdint>
#include <cstdio>

namespace corvalin
{

namespace
{

constexpr size_t SignerKeyLength = 32;

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix)
{
  if (Text.size() < Prefix.size())
    return false;
  for (size_t I = 0; I < Prefix.size(); ++I)
  {
    char C = Text[I];
    if (C >= 'A' && C <= 'Z')
      C = static_cast<char>(C - 'A' + 'a');
    if (C != Prefix[I])
      return false;
  }
  return true;
}

} // namespace

bool IsPortalTarget(std::string_view Target)
{
  if (Target.size() > MaxPortalTargetLength)
    return false;
  size_t HostStart = 0;
  if (StartsWithNoCase(Target, "http://"))
    HostStart = 7;
  else if (StartsWithNoCase(Target, "https://"))
    HostStart = 8;
  else
    return false;
  for (char C : Target)
  {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte <= 0x20 || Byte >= 0x7F || C == '\\')
      return false;
  }
  const size_t HostEnd = Target.find_first_of("/?#", HostStart);
  const std::string_view Host = Target.substr(
      HostStart, HostEnd == std::string_view::npos ? std::string_view::npos : HostEnd - HostStart);
  return !Host.empty() && Host.find('@') == std::string_view::npos;
}

std::string EncodeLocation(std::string_view Target)
{
  static constexpr std::string_view Unsafe = "\"'<>\\^`{|} ";
  std::string Out;
  Out.reserve(Target.size());
  for (char C : Target)
  {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte <= 0x20 || Byte >= 0x7F || Unsafe.find(C) != std::string_view::npos)
    {
      // Room for "%", two digits and the closing zero. Byte is unsigned, so 0xE4 gives "%E4" and
      // not a sign-extended number.
      char Hex[4];
      std::snprintf(Hex, sizeof Hex, "%%%02X", Byte);
      Out += Hex;
    }
    else
      Out += C;
  }
  return Out;
}

TPortalTargetSigner::TPortalTargetSigner() : FKey(SignerKeyLength, '\0')
{
  FillSecureRandom(reinterpret_cast<uint8_t*>(FKey.data()), FKey.size());
}

std::string TPortalTargetSigner::Sign(std::string_view Target) const
{
  return HMACSHA1Hex(std::string(Target), FKey);
}

bool TPortalTargetSigner::Verify(std::string_view Target, std::string_view Tag) const
{
  // Every byte compared, so the time says nothing of where a guess differs.
  return ConstantTimeEquals(Sign(Target), Tag);
}

} // namespace corvalin
