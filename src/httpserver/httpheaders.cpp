/*
 * Keeps the known fields of four header kinds in constant tables and does the storing and writing
 * they share. Each constructor ties the base class to one table and to the object's own array of
 * strings. The enum constants index both, so the names here must stand in the order of the enums.
 * Values come in through ParseField or Set and leave through AppendText, where an empty value
 * means that the field is absent.
 */
#include "httpserver/httpheaders.h"

#include "config/configtext.h"

#include <string>

namespace corvalin
{

namespace
{

// Builds the output order 0, 1, 2 ... N-1 at compile time, for sets written in declaration order.
// The array sits in a struct because a function cannot return a bare array. Indexes are uint8_t,
// so N may be at most 256.
template <size_t N>
constexpr auto Identity()
{
  struct TOrder
  {
    uint8_t Items[N];
  } Order{};
  for (size_t i = 0; i < N; ++i)
    Order.Items[i] = static_cast<uint8_t>(i);
  return Order;
}

// Indexed by TGeneralField: gfDate is 8 and "Date" is the ninth name. A name too many does not
// compile, but a missing one does: the later names shift and the last entry is left empty. Add a
// field at the same place in both lists.
constexpr std::string_view GeneralNames[gfCount] = {"Cache-Control",
                                                    "Connection",
                                                    "Origin",
                                                    "Sec-WebSocket-Key",
                                                    "Sec-WebSocket-Protocol",
                                                    "Sec-WebSocket-Version",
                                                    "Sec-WebSocket-Accept",
                                                    "Sec-WebSocket-Extensions",
                                                    "Date",
                                                    "Pragma",
                                                    "Transfer-Encoding",
                                                    "Upgrade",
                                                    "Via",
                                                    "Access-Control-Allow-Origin",
                                                    "AMP-Access-Control-Allow-Source-Origin",
                                                    "AMP-Redirect-To",
                                                    "Access-Control-Allow-Headers",
                                                    "Access-Control-Allow-Methods",
                                                    "Access-Control-Max-Age",
                                                    "Access-Control-Expose-Headers"};
// A named constant, because the table below keeps only a pointer to its items.
constexpr auto GeneralOrder = Identity<gfCount>();
// The two flags are Parses and Writes; this kind serves requests and replies alike.
constexpr THTTPHeaderTable GeneralTable{GeneralNames, GeneralOrder.Items, gfCount, true, true};

// Follows TRequestField entry by entry; rfHost, for example, is 6.
constexpr std::string_view RequestNames[rfCount] = {"Accept",
                                                    "Accept-Charset",
                                                    "Accept-Encoding",
                                                    "Accept-Language",
                                                    "Authorization",
                                                    "From",
                                                    "Host",
                                                    "If-Modified-Since",
                                                    "If-Match",
                                                    "If-None-Match",
                                                    "If-Range",
                                                    "If-Unmodified-Since",
                                                    "Max-Forwards",
                                                    "Proxy-Authorization",
                                                    "Range",
                                                    "Referer",
                                                    "User-Agent",
                                                    "Cookie",
                                                    "X-Original-URI",
                                                    "X-Original-Host",
                                                    "X-Forwarded-For",
                                                    "Expect"};
constexpr auto RequestOrder = Identity<rfCount>();
// Writes is false, so AppendText returns before it reads the order, and request fields cannot end
// up in a reply head.
constexpr THTTPHeaderTable RequestTable{RequestNames, RequestOrder.Items, rfCount, true, false};

// Follows TEntityField. Cache-Control is a general field as well: a reply with a value in both
// sets carries two such lines.
constexpr std::string_view EntityNames[efCount] = {"Allow",
                                                   "Cache-Control",
                                                   "Content-Base",
                                                   "Content-Encoding",
                                                   "Content-Language",
                                                   "Content-Length",
                                                   "Content-Location",
                                                   "Content-MD5",
                                                   "Content-Range",
                                                   "Content-Type",
                                                   "Content-Disposition",
                                                   "ETag",
                                                   "Expires",
                                                   "Last-Modified"};
constexpr auto EntityOrder = Identity<efCount>();
constexpr THTTPHeaderTable EntityTable{EntityNames, EntityOrder.Items, efCount, true, true};

// Follows TResponseField, which puts Content-Security-Policy (11) before X-Frame-Options (12). The
// separate order list swaps them on output without touching the indexes.
constexpr std::string_view ResponseNames[sfCount] = {"Age",
                                                     "Location",
                                                     "Proxy-Authenticate",
                                                     "Public",
                                                     "Retry-After",
                                                     "Server",
                                                     "Vary",
                                                     "Warning",
                                                     "WWW-Authenticate",
                                                     "Set-Cookie",
                                                     "Replay-Nonce",
                                                     "Content-Security-Policy",
                                                     "X-Frame-Options",
                                                     "Referrer-Policy"};
// X-Frame-Options goes out before Content-Security-Policy.
constexpr uint8_t ResponseOrder[sfCount] = {sfAge,
                                            sfLocation,
                                            sfProxyAuthenticate,
                                            sfPublic,
                                            sfRetryAfter,
                                            sfServer,
                                            sfVary,
                                            sfWarning,
                                            sfWWWAuthenticate,
                                            sfSetCookie,
                                            sfReplayNonce,
                                            sfXFrameOptions,
                                            sfContentSecurityPolicy,
                                            sfReferrerPolicy};
// The order list must name every field exactly once: one left out would never be written, and one
// named twice would go out twice. Parses is false, so ParseField refuses any name for this kind.
constexpr THTTPHeaderTable ResponseTable{ResponseNames, ResponseOrder, sfCount, false, true};

} // namespace

// Looks the name up by a linear search through the table. The value is stored as handed in,
// without trimming or checking; line breaks are looked for separately by FieldWithLineBreak.
bool THTTPHeader::ParseField(std::string_view Name, std::string_view Value)
{
  if (!FTable.Parses)
    return false;
  for (uint8_t i = 0; i < FTable.Count; ++i)
  {
    if (configtext::SameText(FTable.Names[i], Name))
    {
      FValues[i].assign(Value);
      return true;
    }
  }
  return false;
}

// Value comes before Name, and both have the same type, so swapped arguments would compile.
// Skipping empty values is what lets a caller remove a line, such as Content-Length, by setting it
// to an empty string.
void THTTPHeader::AddLine(std::string& Text, std::string_view Value, std::string_view Name)
{
  if (Value.empty())
    return;
  Text.append(Name);
  Text.append(": ");
  Text.append(Value);
  Text.append("\r\n");
}

// Appends without clearing Text, so several sets can be written one after another into one head.
// The blank line that ends the head is left to the caller.
void THTTPHeader::AppendText(std::string& Text) const
{
  if (!FTable.Writes)
    return;
  for (uint8_t i = 0; i < FTable.Count; ++i)
  {
    // i is a place in the output and Field the index of name and value. In the response set, place
    // 11 gives field 12, X-Frame-Options.
    const uint8_t Field = FTable.OutputOrder[i];
    AddLine(Text, FValues[Field], FTable.Names[Field]);
  }
}

std::string THTTPHeader::GetText() const
{
  std::string Text;
  AppendText(Text);
  return Text;
}

// Empties the field values only; the Body and BodyLength of an entity set stay as they are.
void THTTPHeader::Clear()
{
  for (uint8_t i = 0; i < FTable.Count; ++i)
    FValues[i].clear();
}

// Searches in declaration order, so with several bad values the one reported need not be the first
// in the output. The result is an index into the table's names.
int32_t THTTPHeader::FieldWithLineBreak() const
{
  for (uint8_t i = 0; i < FTable.Count; ++i)
    if (FValues[i].find_first_of("\r\n") != std::string::npos)
      return i;
  return -1;
}

// The base class is constructed before FFields, so its constructor may only store the pointer and
// must not touch the strings. The same holds for the other three kinds.
TGeneralHeader::TGeneralHeader() : THTTPHeader(GeneralTable, FFields) {}

TRequestHeader::TRequestHeader() : THTTPHeader(RequestTable, FFields) {}

TEntityHeader::TEntityHeader() : THTTPHeader(EntityTable, FFields) {}

void TEntityHeader::SetBody(std::string Text)
{
  Body = std::move(Text);
  // Measured on Body, as Text has been moved from. "hello" gives 5 and the field "5"; an empty
  // text gives "0", which is still written as a line.
  BodyLength = static_cast<int64_t>(Body.size());
  Set(efContentLength, std::to_string(BodyLength));
}

// Drops any earlier body, so that Body cannot hold text that does not belong to the new length.
// The caller keeps the real bytes and has to send exactly Length of them.
void TEntityHeader::SetOutsideBodyLength(int64_t Length)
{
  Body.clear();
  BodyLength = Length;
  Set(efContentLength, std::to_string(Length));
}

TResponseHeader::TResponseHeader() : THTTPHeader(ResponseTable, FFields) {}

} // namespace corvalin
