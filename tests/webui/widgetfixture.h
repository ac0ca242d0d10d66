// What the widget and tool tests share: an in-memory bus on a manual clock,
// a worker set, a configuration of a few objects with rights per user, and
// requests built from a query string.
#pragma once

#include "config/configurableobject.h"
#include "config/configuratoraccess.h"
#include "foundation/logentry.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"
#include "webui/ajaxmessagehandler.h"
#include "webui/ajaxwidget.h"
#include "webui/ajaxwidgetthread.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace corvalin::test
{

class TNoLogHistory : public TAjaxLogHistory
{
public:
  void CopySince(std::vector<TLogEntry>& List, int64_t) const override { List.clear(); }
};

// Objects by path; "user:path" pairs that may read or write.
class TWidgetConfiguration : public TConfiguratorAccess
{
public:
  TConfigurableObject& Add(const std::string& Path)
  {
    auto& Object = Objects[Path];
    Object = std::make_unique<TConfigurableObject>();
    return *Object;
  }
  TPersistent* FindObject(std::string_view Path) override
  {
    if (auto Other = Borrowed.find(std::string(Path)); Other != Borrowed.end())
      return Other->second;
    auto It = Objects.find(std::string(Path));
    return It != Objects.end() ? It->second.get() : nullptr;
  }
  int32_t GetPropertyTypeKind(std::string_view) override { return 0; }
  bool HasReadAccess(std::string_view Path, const std::string& User) override
  {
    return Readers.count(User + ":" + std::string(Path)) > 0 || HasWriteAccess(Path, User);
  }
  bool HasWriteAccess(std::string_view Path, const std::string& User) override
  {
    return Writers.count(User + ":" + std::string(Path)) > 0;
  }

  std::map<std::string, std::unique_ptr<TConfigurableObject>> Objects;
  // Objects of other kinds the test owns.
  std::map<std::string, TPersistent*> Borrowed;
  std::set<std::string> Readers;
  std::set<std::string> Writers;
};

// One GET request of Query, read from memory; what is sent back collects in
// Stream.Output().
template <class TStream>
struct TBasicWidgetRequest
{
  explicit TBasicWidgetRequest(const std::string& Query)
      : Stream("GET /exec?" + Query + " HTTP/1.1\r\nHost: box.example\r\n\r\n"), Connection(Stream, nullptr)
  {
    Connection.ReceiveHead(1000);
    Connection.ParseRequestURI(false, "box.example", Connection.Target(), "/srv/www");
  }
  TStream Stream;
  THTTPConnection Connection;
};
using TWidgetRequest = TBasicWidgetRequest<TStringByteStream>;

// Waits (real time, bounded) until no worker of the set runs.
inline bool AllWorkersEnded(const TAjaxWidgetThreads& Threads, int32_t Seconds = 20)
{
  for (int32_t I = 0; I < Seconds * 200 && Threads.Running() > 0; ++I)
    TVThread::Sleep(5);
  return Threads.Running() == 0;
}

struct TWidgetFixture
{
  TManualClock Clock;
  TSeededRandom Random{4711};
  TNoLogHistory History;
  TAjaxMessageHandler Bus{Clock, Random, History, false};
  TWidgetConfiguration Configuration;
  TAjaxWidgetThreads Threads;
  TAjaxWidgetEnvironment Environment{Bus, Threads, &Configuration, &Clock, {}, {}};

  // Every item the session's polls hand out until nothing is left.
  std::vector<std::string> PollAll(const std::string& SessionID)
  {
    std::vector<std::string> All;
    std::vector<std::string> Items;
    while (Bus.FetchMessages(SessionID, Items) && !Items.empty())
    {
      All.insert(All.end(), Items.begin(), Items.end());
      Items.clear();
    }
    return All;
  }
};

} // namespace corvalin::test
