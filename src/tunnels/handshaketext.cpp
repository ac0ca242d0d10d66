/*
 * Parses and checks the texts a peer sends during the handshake, and reads a socket's own address.
 * The functions keep no state and report bad input through their return value.
 */
#include "tunnels/handshaketext.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

namespace corvalin
{

int32_t ChatDecimal(std::string_view Text, int32_t Default)
{
  if (Text.empty())
    return Default;
  int32_t Value = 0;
  const char* End = Text.data() + Text.size();
  // A number followed by anything else is refused as a whole: "64KB" gives Default, not 64.
  auto [Ptr, Error] = std::from_chars(Text.data(), End, Value);
  if (Error != std::errc() || Ptr != End)
    return Default;
  return Value;
}

bool ConstantTimeEquals(std::string_view A, std::string_view B)
{
  if (A.size() != B.size())
    return false;
  unsigned char Difference = 0;
  // The loop has no early exit: differing bits are gathered, so the time depends on the length
  // alone.
  for (size_t I = 0; I < A.size(); ++I)
    Difference |= static_cast<unsigned char>(A[I] ^ B[I]);
  return Difference == 0;
}

bool IsAcceptableChannelName(std::string_view Name)
{
  if (Name.empty() || Name.size() > 64)
    return false;
  for (char C : Name)
  {
    const bool Letter = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9');
    if (!Letter && std::string_view(" ._-@()").find(C) == std::string_view::npos)
      return false;
  }
  return true;
}

uint32_t LocalIPv4Of(int Descriptor)
{
  sockaddr_in Address{};
  socklen_t Length = sizeof Address;
  if (getsockname(Descriptor, reinterpret_cast<sockaddr*>(&Address), &Length) != 0 ||
      Address.sin_family != AF_INET)
    return 0;
  // Already in network order, so it is returned unswapped.
  return Address.sin_addr.s_addr;
}

} // namespace corvalin
