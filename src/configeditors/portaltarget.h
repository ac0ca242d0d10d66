// The address a captive portal sends a guest on to once logged in. It comes
// back from the browser as a parameter, so it is untrusted twice: it must be
// a plain http(s) address (no other scheme, no control characters, no
// user part that hides the real host), and it must carry the tag the
// "redirect" module gave it, so that a link made elsewhere cannot use the
// portal to send an administrator to a host of its choice after login.
#pragma once

#include <string>
#include <string_view>

namespace corvalin
{

// At most this long; a longer address is no target.
constexpr size_t MaxPortalTargetLength = 2048;

// "http://" or "https://" (any case), a non-empty host part without "@",
// then only printable ASCII without space or backslash.
bool IsPortalTarget(std::string_view Target);

// The target as a Location value: bytes a URL may not hold as they are
// ("<", ">", quotes, braces, "|", "^", "`" and anything outside printable
// ASCII) become "%HH"; "%" stays, so an encoded address keeps its meaning.
std::string EncodeLocation(std::string_view Target);

// Tags of the targets one process handed out: HMAC-SHA1 under a random key
// drawn at construction. Thread-safe (read-only after construction).
class TPortalTargetSigner
{
public:
  TPortalTargetSigner();
  // For tests: a fixed key.
  explicit TPortalTargetSigner(std::string Key) : FKey(std::move(Key)) {}

  // 40 lower-case hexadecimal digits.
  std::string Sign(std::string_view Target) const;
  bool Verify(std::string_view Target, std::string_view Tag) const;

private:
  std::string FKey;
};

} // namespace corvalin
