// Websockets that belong to web sessions: the upgrade names a live session
// of an accepted realm (its "sessionid" parameter first, then its cookie),
// a session holds one websocket (a newer one replaces the older), the
// session is checked again on every message and once a second (a logout or
// an expiry closes its websocket with 1008), and an open websocket keeps
// its session alive (WebsocketSessionLifetime seconds, renewed every
// KeepAliveMs).
//
// Refusals: no session id, or a page of a foreign origin that relies on the
// cookie alone, get 403 before the upgrade; a session id that names no live
// session of this client and realm gets the upgrade, the reject text and a
// close after the reject timer. A foreign page cannot know the session id,
// so a request that carries it as a parameter may come from any origin.
#pragma once

#include "httpserver/websocketthread.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TSessionBasedWebsocketThread : public TAbstractWebsocketThread
{
public:
  static constexpr int64_t KeepAliveMs = 30000;
  static constexpr int64_t SessionCheckMs = 1000;

  // An empty realm list accepts sessions of every realm.
  TSessionBasedWebsocketThread(std::string ClassName, std::string Subprotocol, const TClockSource& Clock,
                               const TRandomSource& Random, const TWebsocketThreadLimits& Limits,
                               std::vector<std::string> AcceptedRealms);

  // Any thread: Text as one message to the session's websocket. False when
  // the session has none or it takes nothing more.
  bool SendToSession(std::string_view SessionID, std::string_view Text);
  bool HasWebsocket(std::string_view SessionID) const;

  // Whether Origin (a browser's "scheme://host[:port]") names the host the
  // request went to (its Host field).
  static bool SameOrigin(std::string_view Origin, std::string_view Host);

protected:
  TWebsocketAdmission CheckAcceptance(THTTPConnection& Request) override;
  void RegisterWebSocket(TWebsocketConnection& Connection) override;
  void ForgetWebSocketLocked(TWebsocketConnection& Connection) override;
  void UnregisterWebSocket(TWebsocketConnection& Connection) override;
  void HandleTextMessage(TWebsocketConnection& Connection, std::string_view Text) final;
  void Idle(int64_t Now) override;

  // On this thread without FLock: the websocket joined or left its session.
  virtual void AttachSession(TWebsocketConnection& Connection, const std::string& SessionID) = 0;
  virtual void DetachSession(TWebsocketConnection& Connection, const std::string& SessionID) = 0;
  // A whole text message of a websocket whose session is still valid.
  virtual void HandleSessionMessage(TWebsocketConnection& Connection, std::string_view Text) = 0;

private:
  bool RealmAccepted(TSessionList& Sessions, std::string_view SessionID, const TIPv4orV6Address& Peer) const;
  bool SessionValid(TWebsocketConnection& Connection) const;

  const std::vector<std::string> FAcceptedRealms;
  // Written under FLock by this thread only.
  std::unordered_map<std::string, TWebsocketConnection*> FSessionSockets;
  int64_t FLastKeepAlive;
  int64_t FLastSessionCheck;
};

} // namespace corvalin
