// The AJAX message bus: how server-side work reaches browsers after the
// request that started it has been answered. Code posts a fragment (the
// inner part of a JSON object, without braces) to a named instance; every
// message session (one per web session id) that attached that name gets the
// fragment queued for its next poll of "messages", or pushed at once through
// the session's push callback while a websocket serves it. Polls also hand
// out the program's log records and the configuration tree's
// added/deleted/changed notices for the objects a browser watches.
//
// Instance names are case-sensitive: "TMP" + 0..999999 (one widget or tool
// run), an upper-case dotted configuration path (a browser's view of that
// object), "msgbox" and "browser" (per-session notices). "log" only names
// log-record items and is never attached.
//
// Bounds: MaxQueuedFragments and MaxQueuedBytes per instance and MaxInstancesPerSession per
// session (the oldest fragment or instance goes first, each counted), at most
// MaxSessions message sessions (the least recently used one goes), a poll
// takes fragments only until the reply holds more than MaxPollItems items.
// Message sessions go when their web session ends (EndSession) or, without a
// push callback, after MaxIdleTicks without an attach or poll.
//
// Threading: one re-entrant lock guards the whole bus; every operation takes
// it for its whole run, so any thread (HTTP connections, widget and tool
// workers, tasklets, the websocket thread, any thread that changes the
// configuration) may call any operation. The configuration tree's change
// subscribers run on the changing thread, which may hold the configurator's
// lock: the configurator's lock always comes before the bus lock, and the bus
// never calls into the configurator or the session list while it holds its
// own. The push callback runs under the bus lock: it must not block for long
// and must not wait for a lock whose holder may be waiting for the bus (the
// websocket adapter sends without waiting on its own lock, or takes its lock
// only after the bus lock). The log history is read under the log's own lock
// while the bus lock is held; under its lock the bus logs only lines that
// never wait for the log (rate-limited drop notices).
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TConfigurableBase;
class TConfigurableCollection;
class TConfigurableCollectionItem;
struct TLogEntry;

// Where polls read the program's log records from: the process-wide log by
// default, a fixed list in tests.
class TAjaxLogHistory
{
public:
  virtual ~TAjaxLogHistory() = default;
  // Replaces List by copies of the records numbered FirstID or higher,
  // oldest first.
  virtual void CopySince(std::vector<TLogEntry>& List, int64_t FirstID) const;
  static const TAjaxLogHistory& ProcessLog();
};

// Called under the bus lock with (session id, instance name, fragment,
// close); true when the fragment was delivered, false to queue it instead.
// It may attach and destroy instances, but must not end its own session.
using TAjaxPushCallback = std::function<bool(const std::string& SessionID, const std::string& InstanceName,
                                             const std::string& Fragment, bool Close)>;

class TAjaxMessageHandler
{
public:
  static constexpr int32_t MaxQueuedFragments = 10000;
  // Queued fragment bytes per instance: a worker that writes faster than
  // its browser polls loses its oldest output, not the daemon's memory.
  static constexpr size_t MaxQueuedBytes = 1048576;
  static constexpr int32_t MaxInstancesPerSession = 1000;
  static constexpr int32_t MaxSessions = 4096;
  // A poll stops taking fragments once its list holds more than this.
  static constexpr size_t MaxPollItems = 100;
  // Instance names and session ids longer than this are refused.
  static constexpr size_t MaxNameLength = 255;
  // Web ticks are 100 ms of the injected clock.
  static constexpr uint32_t TickMs = 100;
  // Background "objectchanged" notices: one per path per 10 s.
  static constexpr uint32_t ChangeThrottleTicks = 100;
  // Housekeeping forgets a change stamp older than 30 s.
  static constexpr uint32_t ChangeStampLifetimeTicks = 300;
  // A session without websocket that neither attached nor polled for 10 min.
  static constexpr uint32_t MaxIdleTicks = 6000;
  // How often the owner runs Housekeeping (a tasklet).
  static constexpr int32_t HousekeepingIntervalMs = 30000;
  static constexpr int32_t HousekeepingMaxDeferralMs = 1000;

  // Subscribes to the configuration tree's object and collection change
  // notifications when SubscribeToConfiguration is set (one bus per process
  // may do so; the subscription is by procedure).
  explicit TAjaxMessageHandler(const TClockSource& Clock = TClockSource::Real(),
                               const TRandomSource& Random = TRandomSource::Real(),
                               const TAjaxLogHistory& History = TAjaxLogHistory::ProcessLog(),
                               bool SubscribeToConfiguration = true);
  // Unsubscribes; frees every session, instance and queued fragment.
  ~TAjaxMessageHandler();
  TAjaxMessageHandler(const TAjaxMessageHandler&) = delete;
  TAjaxMessageHandler& operator=(const TAjaxMessageHandler&) = delete;

  // Attaches Name to the session (created when new, next log record id 0).
  // False, with nothing changed, for an empty or over-long id or name.
  bool AttachInstance(std::string_view SessionID, std::string_view Name);
  // Draws a free "TMP" name, attaches it and returns it (empty when refused
  // like AttachInstance).
  std::string CreateTempInstance(std::string_view SessionID);
  // Detaches and frees the instance with its queue; nothing for an unknown
  // session or name.
  void DestroyInstance(std::string_view SessionID, std::string_view Name);

  // Delivers Fragment to every session that attached Name or one of its
  // aliases; a name nobody listens to drops it silently.
  void PostMessage(std::string_view Name, std::string_view Fragment, bool Close = false);
  bool HasListener(std::string_view Name) const;
  void AddAlias(std::string_view Name, std::string_view Alias);
  void RemoveAlias(std::string_view Name, std::string_view Alias);

  // "objectchanged" for Object's path at once, past the throttle (changes
  // made by a user).
  void PostObjectChanged(TConfigurableBase* Object);
  // The configuration tree's subscribers: background changes are throttled
  // per path; kind cnAdded posts "objectadded", cnDeleting "objectdeleted".
  void OnObjectChange(TConfigurableBase* Object);
  void OnCollectionChange(TConfigurableCollection* Collection, TConfigurableCollectionItem* Item,
                          int32_t Kind);

  // The poll: appends the log-record items, then the queued fragment items,
  // to Items. False (nothing appended) for a session the bus does not hold,
  // and for one with no new log records and nothing pending.
  bool FetchMessages(std::string_view SessionID, std::vector<std::string>& Items);
  // Finds or creates the session and sets the id of the first log record
  // its polls still have to deliver.
  void OpenSession(std::string_view SessionID, int64_t NextLogRecordID);
  // The web session ended (logout, expiry, eviction): its message session
  // goes with every instance and queued fragment.
  void EndSession(std::string_view SessionID);
  // Only for a session the bus holds.
  void SetPushCallback(std::string_view SessionID, TAjaxPushCallback Callback);
  void ClearPushCallback(std::string_view SessionID);

  // The periodic pass: forgets the oldest change stamp when it is more than
  // 30 s old, and ends sessions idle for MaxIdleTicks. Catches and logs.
  void Housekeeping();

  // A log record as a delivered item (also pushed by the websocket side).
  static std::string FormatLogRecord(const TLogEntry& Record);
  // The object path a log message belongs to ("TUNNELLIST[.name]" for
  // "[VPN] [name] ..."), empty for every other message.
  static std::string LogRecordObjectPath(std::string_view Message);

  // Counters since construction.
  uint64_t DroppedFragments() const;
  uint64_t DroppedInstances() const;
  uint64_t DroppedSessions() const;
  int32_t SessionCount() const;
  int32_t InstanceCount(std::string_view SessionID) const;
  // True when the session has attached Name.
  bool HasInstance(std::string_view SessionID, std::string_view Name) const;
  // Bytes of fragments queued for the session's instance Name.
  size_t QueuedBytes(std::string_view SessionID, std::string_view Name) const;
  bool PendingFlag(std::string_view SessionID) const;

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace corvalin
