// The header sets of a request and its reply: four kinds of record with one
// text per known field. Received fields are stored by name (upper case); a
// reply head is written from the sets in a fixed order, only fields with a
// value, one "Name: value" line each. A repeated field replaces the earlier
// value. Field names other than the table's are ignored by a set, so the
// head parser offers each field to the general, the request and the entity
// set in turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

// Which fields a set knows, their output names and the order of output.
struct THTTPHeaderTable
{
  const std::string_view* Names; // output names, in declaration order
  const uint8_t* OutputOrder;    // declaration indexes in output order
  uint8_t Count;
  bool Parses;
  bool Writes;
};

class THTTPHeader
{
public:
  virtual ~THTTPHeader() = default;
  THTTPHeader(const THTTPHeader&) = delete;
  THTTPHeader& operator=(const THTTPHeader&) = delete;

  // Stores Value under Name (any letter case; the head parser hands names
  // as received); false when the set does not know the name or is never
  // parsed.
  bool ParseField(std::string_view Name, std::string_view Value);
  // The lines of every field with a value, in output order; nothing for a
  // set that is never written.
  std::string GetText() const;
  void AppendText(std::string& Text) const;
  // "Name: value" and CR LF, only when Value is not empty.
  static void AddLine(std::string& Text, std::string_view Value, std::string_view Name);

  const std::string& Get(uint8_t Field) const { return FValues[Field]; }
  void Set(uint8_t Field, std::string Value) { FValues[Field] = std::move(Value); }
  void Clear();
  const THTTPHeaderTable& Table() const { return FTable; }
  // The first field whose value holds a CR or LF, -1 when none: such a value
  // would split the head it is written into.
  int32_t FieldWithLineBreak() const;

protected:
  THTTPHeader(const THTTPHeaderTable& Table, std::string* Values) : FTable(Table), FValues(Values) {}

private:
  const THTTPHeaderTable& FTable;
  std::string* FValues;
};

enum TGeneralField : uint8_t
{
  gfCacheControl,
  gfConnection,
  gfOrigin,
  gfSecWebSocketKey,
  gfSecWebSocketProtocol,
  gfSecWebSocketVersion,
  gfSecWebSocketAccept,
  gfSecWebSocketExtensions,
  gfDate,
  gfPragma,
  gfTransferEncoding,
  gfUpgrade,
  gfVia,
  gfAccessControlAllowOrigin,
  gfAMPAccessControlAllowSourceOrigin,
  gfAMPRedirectTo,
  gfAccessControlAllowHeaders,
  gfAccessControlAllowMethods,
  gfAccessControlMaxAge,
  gfAccessControlExposeHeaders,
  gfCount
};

class TGeneralHeader : public THTTPHeader
{
public:
  TGeneralHeader();

private:
  std::string FFields[gfCount];
};

// Parsed only, never written.
enum TRequestField : uint8_t
{
  rfAccept,
  rfAcceptCharset,
  rfAcceptEncoding,
  rfAcceptLanguage,
  rfAuthorization,
  rfFrom,
  rfHost,
  rfIfModifiedSince,
  rfIfMatch,
  rfIfNoneMatch,
  rfIfRange,
  rfIfUnmodifiedSince,
  rfMaxForwards,
  rfProxyAuthorization,
  rfRange,
  rfReferer,
  rfUserAgent,
  rfCookie,
  rfXOriginalURI,
  rfXOriginalHost,
  rfXForwardedFor,
  rfExpect,
  rfCount
};

class TRequestHeader : public THTTPHeader
{
public:
  TRequestHeader();

private:
  std::string FFields[rfCount];
};

enum TEntityField : uint8_t
{
  efAllow,
  efCacheControl,
  efContentBase,
  efContentEncoding,
  efContentLanguage,
  efContentLength,
  efContentLocation,
  efContentMD5,
  efContentRange,
  efContentType,
  efContentDisposition,
  efETag,
  efExpires,
  efLastModified,
  efCount
};

// The head fields plus the body: the received body in a request's set, the
// body to send in a reply's.
class TEntityHeader : public THTTPHeader
{
public:
  TEntityHeader();

  std::string Body;
  int64_t BodyLength = 0;
  // Body and BodyLength, and "Content-Length" as decimal text.
  void SetBody(std::string Text);
  // "Content-Length" and BodyLength of a body sent from the caller's own
  // buffer; Body stays empty, so a large reply is never copied to be sent.
  void SetOutsideBodyLength(int64_t Length);

private:
  std::string FFields[efCount];
};

// Written only, never parsed.
enum TResponseField : uint8_t
{
  sfAge,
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
  sfContentSecurityPolicy,
  sfXFrameOptions,
  sfReferrerPolicy,
  sfCount
};

class TResponseHeader : public THTTPHeader
{
public:
  TResponseHeader();

private:
  std::string FFields[sfCount];
};

} // namespace corvalin
