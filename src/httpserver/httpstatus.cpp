/*
 * Turns a status code into the phrase printed after it. A sparse list of rows is spread once into
 * an array indexed by code, so a lookup is a range check and one array read. The plain lookups
 * give empty text for a code without a row, while the status line lookup falls back on a phrase
 * per hundred.
 */
#include "httpserver/httpstatus.h"

#include <utility>

namespace corvalin
{

namespace
{

// Each code must lie within FirstCode and LastCode, because the constructor indexes the table with
// it unchecked. The phrases are literals, so the views handed out stay valid for the whole run.
constexpr std::pair<int32_t, std::string_view> StatusRows[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {420, "Policy Not Fulfilled"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Unordered Collection"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Indexed by the code's first digit minus one, so the order of the five entries matters.
constexpr std::string_view ClassReasons[] = {"Informational", "Success", "Redirection", "Client Error",
                                             "Server Error"};

} // namespace

THTTPStatusCodes::THTTPStatusCodes()
{
  for (const auto& [Code, Reason] : StatusRows)
  {
    std::string_view& Slot = FReasons[Code - FirstCode];
    // With two rows for one code the first one wins, and FCount counts the code once.
    if (!Slot.empty())
      continue;
    Slot = Reason;
    ++FCount;
  }
}

std::string_view THTTPStatusCodes::Reason(int32_t Code) const
{
  if (Code < FirstCode || Code > LastCode)
    return {};
  return FReasons[Code - FirstCode];
}

bool THTTPStatusCodes::GetReason(int32_t Code, std::string& Reason) const
{
  // The parameter hides the method of the same name, hence this->.
  const std::string_view Found = this->Reason(Code);
  Reason.assign(Found);
  return !Found.empty();
}

const THTTPStatusCodes& GetHTTPStatusCodes()
{
  static const THTTPStatusCodes Instance;
  return Instance;
}

std::string_view StatusLineReason(int32_t Code)
{
  const std::string_view Reason = GetHTTPStatusCodes().Reason(Code);
  if (!Reason.empty() || !IsValidStatusCode(Code))
    return Reason;
  // The check above keeps the index within 0 to 4: code 299 has no row, and 299 / 100 - 1 = 1
  // gives "Success".
  return ClassReasons[Code / 100 - 1];
}

} // namespace corvalin
