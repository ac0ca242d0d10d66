/*
 * Serves monitoring clients over HTTP: each request must pass an administrator's login before its
 * action is looked at. A list request is answered as text, while a data request becomes a stream.
 * For a stream, a web session is opened first, then the reply's head goes out, and last the source
 * takes over the socket with two callbacks that extend or delete that session. The source pointer
 * is atomic because it can be set while requests run.
 */
#include "configeditors/interfacestatsmodule.h"

#include "foundation/ipaddress.h"
#include "foundation/tcpsocket.h"
#include "httpserver/charsets.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"
#include "httpserver/sessionlist.h"
#include "tunnels/handshaketext.h"

#include <utility>

namespace corvalin
{

namespace
{

constexpr const char* Unavailable = "The statistics stream is not available";

// An empty value counts as missing: "username=" with "nick=ann" gives "ann".
std::string FirstNonEmpty(const THTTPParameterList& Parameters, const char* Name, const char* Other)
{
  std::string Value = Parameters.Value(Name);
  return Value.empty() ? Parameters.Value(Other) : Value;
}

} // namespace

THTTPServerModuleRouterInterfaceStats::THTTPServerModuleRouterInterfaceStats(TAdminLoginCheck& Login)
    : THTTPServerModule("interfacestats"), FLogin(Login)
{
}

int32_t THTTPServerModuleRouterInterfaceStats::ParseVersion(const std::string& Text)
{
  const int32_t Version = ChatDecimal(Text, DefaultVersion);
  // Replaces a negative number: "-3" gives 2, while "0" stays 0.
  return Version < 0 ? DefaultVersion : Version;
}

std::string THTTPServerModuleRouterInterfaceStats::RealmOf(const std::string& Group)
{
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
  // trimmed as blanks.
  auto Trimmed = [](char C) { return static_cast<unsigned char>(C) <= 0x20 || C == 0x7F; };
  size_t Begin = 0;
  size_t End = Group.size();
  while (Begin < End && Trimmed(Group[Begin]))
    ++Begin;
  while (End > Begin && Trimmed(Group[End - 1]))
    --End;
  return Group.substr(Begin, End - Begin);
}

void THTTPServerModuleRouterInterfaceStats::HandleRequest(THTTPConnection& Request)
{
  const THTTPParameterList& Parameters = Request.GetParameters();
  const std::string Action = Parameters.Value("action");
  const std::string User = FirstNonEmpty(Parameters, "username", "nick");
  if (!FLogin.Check(User, FirstNonEmpty(Parameters, "password", "pass"), Request.PeerAddress()))
  {
    Request.SendError("Credentials are invalid", 403);
    return;
  }
  // Loaded once, so the null checks and the calls below use the same pointer even if SetSource
  // runs meanwhile.
  TStatsMonitorSource* Source = FSource.load(std::memory_order_acquire);
  if (Action == "list")
  {
    if (!Source)
      Request.SendError(Unavailable, 503);
    else
      Request.SendText(Source->ListObjects(Parameters.Value("type")), "text/plain", csISO8859_1);
    return;
  }
  if (Action != "data")
    return;
  TSessionList* Sessions = Request.SessionList();
  if (!Source || !Sessions)
  {
    Request.SendError(Unavailable, 503);
    return;
  }
  const std::string Realm = RealmOf(Parameters.Value("group"));
  const std::string SessionID = Sessions->CreateSession(User, Realm, Request.PeerAddress());
  if (SessionID.empty())
  {
    Request.SendError(Unavailable, 503);
    return;
  }
  Sessions->ExtendSession(SessionID, SessionLifetime, Request.PeerAddress());
  // The stream has no length: the head goes out once, and the writer owns
  // the socket from then on.
  Request.SetConnectionMode(cmClose);
  Request.ResponseEntity().Set(efContentType, "text/plain");
  Request.ResponseGeneral().Set(gfPragma, "no-cache");
  Request.ResponseGeneral().Set(gfCacheControl, "no-cache");
  std::unique_ptr<TTCPSocket> Socket;
  if (Request.SendHeaders())
    Socket = Request.TakeSocket();
  if (!Socket)
  {
    // No stream took over the session, so no callback would ever delete it.
    Sessions->DeleteSession(SessionID, Request.PeerAddress());
    return;
  }
  // The callbacks can run after this request is gone, so they hold copies of the address and
  // session id. The session list is held by pointer and must outlive the stream.
  const TIPv4orV6Address Peer = Request.PeerAddress();
  Source->AddMonitorConnection(
      std::move(Socket), User, Realm, ParseVersion(Parameters.Value("version")), Request.PeerName(),
      AddressToStr(Peer),
      [Sessions, SessionID, Peer] { Sessions->ExtendSession(SessionID, SessionLifetime, Peer); },
      [Sessions, SessionID, Peer] { Sessions->DeleteSession(SessionID, Peer); });
}

} // namespace corvalin
