// The "ajaxmessages" websocket: a logged-in browser's live channel to the
// message bus. While a session's websocket is open the bus hands that
// session's fragments to it the moment they are posted (the same items the
// "messages" poll delivers, never with "closed"), and every log record goes
// to every open websocket. When the websocket closes or cannot take a
// fragment, the bus queues for the poll again, so nothing is lost while the
// browser falls back to polling.
//
// The browser sends {"module": "ajaxmessages", "action": "attachinstance"
// or "destroyinstance", "instance": [names]}; names are used as sent. A
// temporary "TMP" instance belongs to the session that created it: another
// session's attach of it is refused (counted), so one login cannot read
// another's tool output. Nothing is answered.
//
// Locks: the bus calls the push callback holding its lock; the callback
// takes the websocket thread's table lock only to find and write the
// socket, and the thread never holds that lock while it calls the bus.
#pragma once

#include "httpserver/loggingwebsocketthread.h"

#include <atomic>

namespace corvalin
{

class TAjaxMessageHandler;

// The realm of the AJAX configurator's logins, the only sessions served.
constexpr const char* WebsocketMessageRealm = "$admin";

class TWebsocketMessageAdapter : public TWebsocketWithLoggingThread
{
public:
  static constexpr const char* SubprotocolName = "ajaxmessages";
  static constexpr const char* InvalidSessionText =
      "{\"success\": false, \"data\": [], \"errormsg\": \"Invalid session ID\"}";

  TWebsocketMessageAdapter(TAjaxMessageHandler& Bus, const TClockSource& Clock = TClockSource::Real(),
                           const TRandomSource& Random = TRandomSource::Real(),
                           const TWebsocketThreadLimits& Limits = {}, TLogging* Logging = DefaultLogging());
  ~TWebsocketMessageAdapter() override;

  // The bus's push callback (any thread, bus lock held).
  bool PushCallback(const std::string& SessionID, const std::string& InstanceName,
                    const std::string& Fragment, bool Close);
  uint64_t RefusedInstances() const { return FRefusedInstances.load(std::memory_order_relaxed); }
  uint64_t IgnoredMessages() const { return FIgnoredMessages.load(std::memory_order_relaxed); }

  static TLogging* DefaultLogging();

protected:
  std::string GetRejectMessage(int32_t Code) override;
  void AttachSession(TWebsocketConnection& Connection, const std::string& SessionID) override;
  void DetachSession(TWebsocketConnection& Connection, const std::string& SessionID) override;
  void HandleSessionMessage(TWebsocketConnection& Connection, std::string_view Text) override;
  std::string FormatLogRecord(const TLogEntry& Record) override;

private:
  TAjaxMessageHandler& FBus;
  std::atomic<uint64_t> FRefusedInstances{0};
  std::atomic<uint64_t> FIgnoredMessages{0};
};

} // namespace corvalin
