/*
 * Ties each websocket to a web session from the upgrade request to the close. CheckAcceptance
 * picks the session id and judges it; RegisterWebSocket then enters the connection in
 * FSessionSockets, prolongs the session and hands over to AttachSession. Incoming messages and the
 * periodic Idle ask SessionValid again and close the websocket once the session list no longer
 * answers for it. Other threads reach a connection through SendToSession, which is why
 * FSessionSockets changes under FLock.
 */
#include "httpserver/sessionbasedwebsocketthread.h"

#include "httpserver/httpconnection.h"
#include "httpserver/sessionlist.h"

#include <algorithm>
#include <cctype>

namespace corvalin
{

namespace
{

bool EqualNoCase(std::string_view A, std::string_view B)
{
  // The sizes are compared first, as std::equal would otherwise read past the end of a shorter B.
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(),
                                            [](char X, char Y) {
                                              return std::tolower(static_cast<unsigned char>(X)) ==
                                                     std::tolower(static_cast<unsigned char>(Y));
                                            });
}

} // namespace

TSessionBasedWebsocketThread::TSessionBasedWebsocketThread(std::string ClassName, std::string Subprotocol,
                                                           const TClockSource& Clock,
                                                           const TRandomSource& Random,
                                                           const TWebsocketThreadLimits& Limits,
                                                           std::vector<std::string> AcceptedRealms)
    : TAbstractWebsocketThread(std::move(ClassName), std::move(Subprotocol), Clock, Random, Limits),
      FAcceptedRealms(std::move(AcceptedRealms)), FLastKeepAlive(Clock.Milliseconds()),
      FLastSessionCheck(Clock.Milliseconds())
{
}

bool TSessionBasedWebsocketThread::SameOrigin(std::string_view Origin, std::string_view Host)
{
  std::string_view DefaultPort;
  // An Origin with neither prefix, such as the "null" a browser sends for an opaque origin,
  // matches no host.
  if (Origin.substr(0, 8) == "https://")
  {
    Origin.remove_prefix(8);
    DefaultPort = ":443";
  }
  else if (Origin.substr(0, 7) == "http://")
  {
    Origin.remove_prefix(7);
    DefaultPort = ":80";
  }
  else
    return false;
  if (Origin.empty() || Host.empty())
    return false;
  if (EqualNoCase(Origin, Host))
    return true;
  // "https://host:443" and "Host: host" (or the other way round) are one place.
  const auto WithoutDefault = [DefaultPort](std::string_view Text)
  {
    if (Text.size() > DefaultPort.size() && Text.substr(Text.size() - DefaultPort.size()) == DefaultPort)
      Text.remove_suffix(DefaultPort.size());
    return Text;
  };
  return EqualNoCase(WithoutDefault(Origin), WithoutDefault(Host));
}

bool TSessionBasedWebsocketThread::RealmAccepted(TSessionList& Sessions, std::string_view SessionID,
                                                 const TIPv4orV6Address& Peer) const
{
  if (FAcceptedRealms.empty())
    return true;
  // A session that is gone yields an empty realm, which passes only if the accepted list itself
  // holds an empty entry.
  const std::string Realm = Sessions.GetSessionRealm(SessionID, Peer);
  return std::find(FAcceptedRealms.begin(), FAcceptedRealms.end(), Realm) != FAcceptedRealms.end();
}

// Asking counts as use of the session when a full list picks the least recently used one to end.
bool TSessionBasedWebsocketThread::SessionValid(TWebsocketConnection& Connection) const
{
  TSessionList* Sessions = Connection.Sessions();
  return Sessions != nullptr && Sessions->SessionExists(Connection.SessionID(), Connection.Peer()) &&
         RealmAccepted(*Sessions, Connection.SessionID(), Connection.Peer());
}

TWebsocketAdmission TSessionBasedWebsocketThread::CheckAcceptance(THTTPConnection& Request)
{
  TWebsocketAdmission Admission;
  const std::string FromParameter = Request.GetParameters().Value("sessionid");
  const std::string SessionID =
      FromParameter.empty() ? Request.GetCookies().Value("sessionid") : FromParameter;
  const std::string& Origin = Request.RequestGeneral().Get(gfOrigin);
  // Browsers attach cookies to requests of foreign pages too, so the origin matters only when the
  // id came from the cookie. A request without an Origin field passes this step but still needs a
  // live session.
  if (!Origin.empty() && FromParameter.empty() && !SameOrigin(Origin, Request.Request().Get(rfHost)))
  {
    Admission.Code = 403;
    Admission.RefusalText = "Websockets are served to this appliance's own pages only.";
    return Admission;
  }
  TSessionList* Sessions = Request.SessionList();
  if (SessionID.empty() || Sessions == nullptr)
  {
    Admission.Code = 403;
    Admission.RefusalText = "A websocket needs a session.";
    return Admission;
  }
  const bool Valid = SessionID.size() <= 255 && Sessions->SessionExists(SessionID, Request.PeerAddress()) &&
                     RealmAccepted(*Sessions, SessionID, Request.PeerAddress());
  // 0 admits the websocket; with -1 the session fields stay unset, as there is no session to
  // register.
  Admission.Code = Valid ? 0 : -1;
  if (Valid)
  {
    Admission.SessionID = SessionID;
    Admission.Sessions = Sessions;
  }
  return Admission;
}

void TSessionBasedWebsocketThread::RegisterWebSocket(TWebsocketConnection& Connection)
{
  const std::string SessionID = Connection.SessionID();
  const auto Found = FSessionSockets.find(SessionID);
  if (Found != FSessionSockets.end() && Found->second != &Connection)
    CloseWebSocket(*Found->second, wcNormalClosure, "replaced by a newer websocket of its session");
  {
    // The lookup above needs no lock, since only this thread changes the map; the write does,
    // because SendToSession reads it from other threads.
    TLockGuard Guard(FLock);
    FSessionSockets[SessionID] = &Connection;
  }
  // A new session has 60 s; this gives it 120 s at once, four periods of KeepAliveMs, so one late
  // renewal does not end it.
  Connection.Sessions()->ExtendSession(SessionID, WebsocketSessionLifetime, Connection.Peer());
  Connection.Endpoint().Bind(*Connection.Sessions(), SessionID, Connection.Peer());
  AttachSession(Connection, SessionID);
}

void TSessionBasedWebsocketThread::ForgetWebSocketLocked(TWebsocketConnection& Connection)
{
  // The entry may already point to a newer websocket of the same session, which must stay
  // reachable when the replaced one is forgotten.
  const auto Found = FSessionSockets.find(Connection.SessionID());
  if (Found != FSessionSockets.end() && Found->second == &Connection)
    FSessionSockets.erase(Found);
}

void TSessionBasedWebsocketThread::UnregisterWebSocket(TWebsocketConnection& Connection)
{
  // A replaced websocket passes the same id as its successor, so the id alone does not tell an
  // implementer which one left.
  DetachSession(Connection, Connection.SessionID());
}

void TSessionBasedWebsocketThread::HandleTextMessage(TWebsocketConnection& Connection, std::string_view Text)
{
  // Idle looks only once a second, so without this check a message could still be acted on shortly
  // after a logout.
  if (!SessionValid(Connection))
  {
    CloseWebSocket(Connection, wcPolicyViolation, "session ended");
    return;
  }
  HandleSessionMessage(Connection, Text);
}

void TSessionBasedWebsocketThread::Idle(int64_t Now)
{
  if (Now - FLastKeepAlive >= KeepAliveMs)
  {
    // Counting from Now makes a late call renew once instead of in a burst. An expired session is
    // not revived, as ExtendSession finds live ones only.
    FLastKeepAlive = Now;
    ForEachOpen([](TWebsocketConnection& Connection) { Connection.Endpoint().KeepAlive(); });
  }
  if (Now - FLastSessionCheck >= SessionCheckMs)
  {
    FLastSessionCheck = Now;
    // Collected first and closed afterwards, so that closing does not change the set of
    // connections while ForEachOpen walks it.
    std::vector<TWebsocketConnection*> Ended;
    ForEachOpen(
        [this, &Ended](TWebsocketConnection& Connection)
        {
          if (!SessionValid(Connection))
            Ended.push_back(&Connection);
        });
    for (TWebsocketConnection* Connection : Ended)
      CloseWebSocket(*Connection, wcPolicyViolation, "session ended");
  }
}

bool TSessionBasedWebsocketThread::SendToSession(std::string_view SessionID, std::string_view Text)
{
  // Held over both the lookup and the send, so the entry cannot be replaced or erased in between.
  TLockGuard Guard(FLock);
  const auto Found = FSessionSockets.find(std::string(SessionID));
  return Found != FSessionSockets.end() && SendLocked(*Found->second, Text);
}

bool TSessionBasedWebsocketThread::HasWebsocket(std::string_view SessionID) const
{
  TLockGuard Guard(FLock);
  return FSessionSockets.count(std::string(SessionID)) != 0;
}

} // namespace corvalin
