/*
 * Connects browser websockets to the message bus in both directions. Attaching a session registers
 * a push callback through which the bus sends fragments to that session's socket; detaching
 * removes it. Incoming texts are parsed and turned into attach or destroy calls on the bus, under
 * the connection's own session ID.
 */
#include "webui/websocketmessageadapter.h"

#include "foundation/logentry.h"
#include "foundation/logging.h"
#include "webui/ajaxmessagehandler.h"
#include "webui/websocketmessageparser.h"

namespace corvalin
{

TWebsocketMessageAdapter::TWebsocketMessageAdapter(TAjaxMessageHandler& Bus, const TClockSource& Clock,
                                                   const TRandomSource& Random,
                                                   const TWebsocketThreadLimits& Limits, TLogging* Logging)
    : TWebsocketWithLoggingThread("TWebsocketMessageAdapter", SubprotocolName, Clock, Random, Limits,
                                  {WebsocketMessageRealm}, Logging),
      FBus(Bus)
{
  StartLogBroadcast();
}

// Shutdown has to run in this destructor: once it ends, virtual calls no longer reach this class's
// overrides such as DetachSession.
TWebsocketMessageAdapter::~TWebsocketMessageAdapter()
{
  // Every push callback is taken off the bus before the adapter goes.
  Shutdown();
}

TLogging* TWebsocketMessageAdapter::DefaultLogging()
{
  return GetLogging();
}

std::string TWebsocketMessageAdapter::GetRejectMessage(int32_t Code)
{
  return Code == -1 ? InvalidSessionText : TWebsocketWithLoggingThread::GetRejectMessage(Code);
}

void TWebsocketMessageAdapter::AttachSession(TWebsocketConnection& Connection, const std::string& SessionID)
{
  (void)Connection;
  FBus.OpenSession(SessionID, 0);
  // The callback holds a bare pointer to this adapter, so it must be cleared before the adapter is
  // destroyed.
  FBus.SetPushCallback(SessionID, [this](const std::string& Session, const std::string& Name,
                                         const std::string& Fragment, bool Close)
                       { return PushCallback(Session, Name, Fragment, Close); });
}

void TWebsocketMessageAdapter::DetachSession(TWebsocketConnection& Connection, const std::string& SessionID)
{
  (void)Connection;
  FBus.ClearPushCallback(SessionID);
}

// Fragment is spliced in as ready-made JSON members: instance "X" with fragment "data": 1 gives {
// "instance": "X", "data": 1}. The result of the send goes back to the bus.
bool TWebsocketMessageAdapter::PushCallback(const std::string& SessionID, const std::string& InstanceName,
                                            const std::string& Fragment, bool Close)
{
  // The websocket keeps the instance: a last fragment goes without "closed".
  (void)Close;
  std::string Item;
  // The fixed text takes 15 + 3 + 1 = 19 characters, so 20 spares a second allocation.
  Item.reserve(InstanceName.size() + Fragment.size() + 20);
  Item += "{ \"instance\": \"";
  Item += InstanceName;
  Item += "\", ";
  Item += Fragment;
  Item += '}';
  return SendToSession(SessionID, Item);
}

void TWebsocketMessageAdapter::HandleSessionMessage(TWebsocketConnection& Connection, std::string_view Text)
{
  TAjaxWebsocketRequest Request;
  if (!ParseAjaxWebsocketRequest(Text, Request))
  {
    // Relaxed order is enough, as no other data is published through the counter.
    FIgnoredMessages.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::string& SessionID = Connection.SessionID();
  // Names are handled one by one: a refused name is counted and the rest still go through. The
  // refusal below applies to attaching; destroying skips it.
  for (const std::string& Name : Request.Instances)
  {
    if (Request.Action == waDestroyInstance)
    {
      FBus.DestroyInstance(SessionID, Name);
      continue;
    }
    // "log" only names log items; a temporary instance only its creator's.
    if (Name == "log" || (Name.starts_with("TMP") && !FBus.HasInstance(SessionID, Name)))
    {
      FRefusedInstances.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    FBus.AttachInstance(SessionID, Name);
  }
}

std::string TWebsocketMessageAdapter::FormatLogRecord(const TLogEntry& Record)
{
  // Uses the message handler's own formatter, so the record layout is kept in one place.
  return TAjaxMessageHandler::FormatLogRecord(Record);
}

} // namespace corvalin
