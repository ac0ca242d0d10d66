// The status codes of the web server with their reason phrases, used for
// every status line and error page. The table is built once, on first use,
// and only read afterwards, so every connection thread may ask it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class THTTPStatusCodes
{
public:
  THTTPStatusCodes();
  THTTPStatusCodes(const THTTPStatusCodes&) = delete;
  THTTPStatusCodes& operator=(const THTTPStatusCodes&) = delete;

  // The reason phrase of a code of the table; false and empty text for any
  // other code.
  bool GetReason(int32_t Code, std::string& Reason) const;
  // Empty for a code outside the table.
  std::string_view Reason(int32_t Code) const;
  int32_t Count() const { return FCount; }

private:
  static constexpr int32_t FirstCode = 100;
  static constexpr int32_t LastCode = 599;
  std::string_view FReasons[LastCode - FirstCode + 1];
  int32_t FCount = 0;
};

// The single instance.
const THTTPStatusCodes& GetHTTPStatusCodes();

// Codes a status line can carry: three digits, 100 to 599.
inline bool IsValidStatusCode(int32_t Code)
{
  return Code >= 100 && Code <= 599;
}

// What a status line says after the code: the table's reason, or for a valid
// code the table does not know the generic phrase of its class ("Client
// Error" for 4xx ...), so a reply is never left without a status line.
std::string_view StatusLineReason(int32_t Code);

} // namespace corvalin
