/*
 * Exercises the header field sets in both directions: ParseField takes a received name and value
 * into a set, Set stores a value by field index, and GetText writes a set out as header lines. The
 * tests build fresh header objects and read them back through Get, GetText or FieldWithLineBreak.
 * Request fields are only taken in and response fields only written out, so both refusals are
 * checked as well.
 */
#include "httpserver/httpheaders.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(HTTPHeadersTest, FieldsAreFoundInAnyCaseAndTheLastWins)
{
  TEntityHeader Entity;
  EXPECT_TRUE(Entity.ParseField("Content-Length", "10"));
  EXPECT_TRUE(Entity.ParseField("content-length", "12"));
  EXPECT_TRUE(Entity.ParseField("CONTENT-TYPE", "text/plain"));
  EXPECT_EQ("12", Entity.Get(efContentLength));
  EXPECT_EQ("text/plain", Entity.Get(efContentType));
  // A name has to match in full, so one extra letter makes it unknown. Host is a real field but
  // belongs to the request set.
  EXPECT_FALSE(Entity.ParseField("Content-Lengthx", "1"));
  EXPECT_FALSE(Entity.ParseField("Host", "x"));
}

TEST(HTTPHeadersTest, EachSetKnowsItsOwnFields)
{
  struct TCase
  {
    const char* Name;
    bool General;
    bool Request;
    bool Entity;
  };
  // CACHE-CONTROL is the row that two sets accept, general and entity; X-Unknown is accepted by
  // none.
  const TCase Cases[] = {
      {"CONNECTION", true, false, false},
      {"Sec-WebSocket-Key", true, false, false},
      {"TRANSFER-ENCODING", true, false, false},
      {"HOST", false, true, false},
      {"cookie", false, true, false},
      {"Expect", false, true, false},
      {"X-FORWARDED-FOR", false, true, false},
      {"Content-Disposition", false, false, true},
      {"CACHE-CONTROL", true, false, true},
      {"X-Unknown", false, false, false},
  };
  for (const TCase& Case : Cases)
  {
    TGeneralHeader General;
    TRequestHeader Request;
    TEntityHeader Entity;
    EXPECT_EQ(Case.General, General.ParseField(Case.Name, "v")) << Case.Name;
    EXPECT_EQ(Case.Request, Request.ParseField(Case.Name, "v")) << Case.Name;
    EXPECT_EQ(Case.Entity, Entity.ParseField(Case.Name, "v")) << Case.Name;
  }
  TResponseHeader Response;
  EXPECT_FALSE(Response.ParseField("LOCATION", "/x")) << "reply fields are never parsed";
}

TEST(HTTPHeadersTest, OutputListsFieldsWithValuesInTableOrder)
{
  TResponseHeader Response;
  // The policy is set first yet must come out last, which shows that the order of the Set calls
  // has no influence on the text.
  Response.Set(sfContentSecurityPolicy, "default-src 'self'");
  Response.Set(sfXFrameOptions, "DENY");
  Response.Set(sfServer, "Corvalin");
  // An empty value counts as no field, so Age must leave no line behind.
  Response.Set(sfAge, "");
  EXPECT_EQ("Server: Corvalin\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: default-src 'self'\r\n",
            Response.GetText());

  TGeneralHeader General;
  General.Set(gfAccessControlMaxAge, "86400");
  General.Set(gfCacheControl, "no-cache");
  General.Set(gfDate, "Tue, 05 Mar 2024 07:08:09 GMT");
  EXPECT_EQ(
      "Cache-Control: no-cache\r\nDate: Tue, 05 Mar 2024 07:08:09 GMT\r\nAccess-Control-Max-Age: 86400\r\n",
      General.GetText());

  TRequestHeader Request;
  // This set accepts HOST, so the empty text below does not come from a refused field.
  Request.ParseField("HOST", "example.org");
  EXPECT_EQ("", Request.GetText()) << "request fields are never written";
}

TEST(HTTPHeadersTest, BodyAndItsLength)
{
  TEntityHeader Entity;
  // Setting the body also fills Content-Length; no separate Set is needed.
  Entity.SetBody("hello");
  EXPECT_EQ("hello", Entity.Body);
  EXPECT_EQ(5, Entity.BodyLength);
  EXPECT_EQ("Content-Length: 5\r\n", Entity.GetText());
}

TEST(HTTPHeadersTest, LineBreaksInValuesAreFound)
{
  TResponseHeader Response;
  EXPECT_EQ(-1, Response.FieldWithLineBreak());
  // Written out as it stands, this value would end the Location line and begin a Set-Cookie line
  // of its own. The result is the index of the field holding the break, or -1 when there is none.
  Response.Set(sfLocation, "/a\r\nSet-Cookie: x=1");
  EXPECT_EQ(sfLocation, Response.FieldWithLineBreak());
  TGeneralHeader General;
  // A lone line feed at the very end is enough to be found.
  General.Set(gfUpgrade, "websocket\n");
  EXPECT_EQ(gfUpgrade, General.FieldWithLineBreak());
}

TEST(HTTPHeadersTest, AddLineSkipsEmptyValues)
{
  std::string Text;
  THTTPHeader::AddLine(Text, "", "Vary");
  THTTPHeader::AddLine(Text, "Accept", "Vary");
  EXPECT_EQ("Vary: Accept\r\n", Text);
}

} // namespace
} // namespace corvalin
