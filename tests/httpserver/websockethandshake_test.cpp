/*
 * Checks the decision about a websocket upgrade apart from sockets: request headers and a registry
 * of subprotocols go in; a status, an accept value, the chosen name and a handler, or an error
 * text, come out. The decision only hands back the handler, and running it on a connection is left
 * to the caller. The registry takes a name once and refuses names that could not stand in the
 * header's list.
 */
#include "httpserver/websockethandshake.h"

#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpheaders.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(WebSocketHandshake, AcceptValueOfTheKnownKey)
{
  EXPECT_EQ(WebSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(WebSocketAcceptValue(""), "");
  EXPECT_EQ(WebSocketAcceptValue("c2hvcnQ="), ""); // 5 bytes, not 16
  EXPECT_EQ(WebSocketAcceptValue("not base64 at all!!!!!!!"), "");
}

TEST(WebSocketHandshake, ChoosesTheHostsSubprotocolOrRefuses)
{
  THTTPServerWebsocketSubprotocols Protocols;
  // Raised only by the first ajaxmessages handler, so its final value tells which handler the
  // lookup returned.
  int Called = 0;
  ASSERT_TRUE(Protocols.Register("ajaxmessages", [&Called](THTTPConnection&) { ++Called; }));
  ASSERT_TRUE(Protocols.Register("echo", [](THTTPConnection&) {}));
  const std::string Key = "dGhlIHNhbXBsZSBub25jZQ==";
  const struct
  {
    const char* Name;
    std::string Version;
    std::string Key;
    // The client's order decides, not the order of registration: in "chat, echo ,ajaxmessages" the
    // unregistered chat is passed over, the blanks around echo are trimmed, and echo wins although
    // ajaxmessages was registered earlier.
    std::string Protocol;
    int32_t Status;
    std::string Chosen;
    std::string Error;
  } Cases[] = {
      {"registered", "13", Key, "ajaxmessages", 101, "ajaxmessages", ""},
      {"first registered of a list", "13", Key, "chat, echo ,ajaxmessages", 101, "echo", ""},
      {"names compare exactly", "13", Key, "AjaxMessages", 404, "",
       "Websocket protocol AjaxMessages not found"},
      {"none named", "13", Key, "", 404, "", "Websocket protocol  not found"},
      {"markup is passed on for escaping", "13", Key, "<b>", 404, "", "Websocket protocol <b> not found"},
      {"old version", "8", Key, "ajaxmessages", 400, "", "Only websocket version 13 is spoken."},
      {"no version", "", Key, "ajaxmessages", 400, "", "Only websocket version 13 is spoken."},
      {"bad key", "13", "abc", "ajaxmessages", 400, "",
       "The websocket handshake has no valid Sec-WebSocket-Key."},
  };
  for (const auto& Case : Cases)
  {
    TGeneralHeader Request;
    Request.Set(gfSecWebSocketVersion, Case.Version);
    Request.Set(gfSecWebSocketKey, Case.Key);
    Request.Set(gfSecWebSocketProtocol, Case.Protocol);
    const TWebSocketHandshake Answer = DecideWebSocketHandshake(Request, Protocols);
    EXPECT_EQ(Answer.Status, Case.Status) << Case.Name;
    EXPECT_EQ(Answer.Protocol, Case.Chosen) << Case.Name;
    EXPECT_EQ(Answer.Error, Case.Error) << Case.Name;
    // A handler comes with status 101 and with no refusal, so a caller must look at the status or
    // the pointer before calling it.
    EXPECT_EQ(Answer.Handler != nullptr, Case.Status == 101) << Case.Name;
    if (Case.Status == 101)
    {
      EXPECT_EQ(Answer.Accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << Case.Name;
    }
  }
  // The handler found is the one registered first under the name.
  EXPECT_FALSE(Protocols.Register("ajaxmessages", [](THTTPConnection&) {}));
  TGeneralHeader Request;
  Request.Set(gfSecWebSocketVersion, "13");
  Request.Set(gfSecWebSocketKey, Key);
  Request.Set(gfSecWebSocketProtocol, "ajaxmessages");
  const TWebSocketHandshake Answer = DecideWebSocketHandshake(Request, Protocols);
  ASSERT_NE(Answer.Handler, nullptr);
  TStringByteStream Stream;
  THTTPConnection Connection(Stream, nullptr);
  (*Answer.Handler)(Connection);
  // The table above compared handlers without running them, so this one call is the whole count; a
  // replaced handler would have left it at 0.
  EXPECT_EQ(Called, 1);
}

TEST(WebSocketHandshake, SubprotocolNamesAreBoundedTokens)
{
  const std::string Longest(THTTPServerWebsocketSubprotocols::MaxNameLength, 'p');
  const struct
  {
    std::string Name;
    // A comma separates names in the request header, so a name holding one could not be told from
    // two entries.
    bool Taken;
  } Cases[] = {
      {"echo", true},
      {"v2.chat-x_y~", true},
      {Longest, true},
      {Longest + "p", false},
      {"", false},
      {"two words", false},
      {"a,b", false},
      {"semi;colon", false},
      {"quote\"", false},
      {"ctl\x01", false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  // Shared by the rows, so their names must differ: a repeated one would be refused as a
  // duplicate.
  THTTPServerWebsocketSubprotocols Protocols;
  for (const auto& Case : Cases)
  {
    EXPECT_EQ(Protocols.Register(Case.Name, [](THTTPConnection&) {}), Case.Taken) << Case.Name;
    EXPECT_EQ(Protocols.Find(Case.Name) != nullptr, Case.Taken) << Case.Name;
  }
  EXPECT_FALSE(Protocols.Register("nohandler", nullptr));
  // A client's name far beyond any registered one is no lookup.
  EXPECT_EQ(Protocols.Find(std::string(8000, 'p')), nullptr);
}

} // namespace
} // namespace corvalin
