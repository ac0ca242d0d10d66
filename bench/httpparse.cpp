// What a request head costs the web server: a browser's head of about 600
// bytes with a query of 20 parameters, parsed by the line collector, the
// request line and header sets, the path rules and the parameter reader,
// beside the same bytes through http_parser (Debian's libhttp-parser) in the
// same run: once with callbacks that do nothing (the tokenizer alone) and
// once keeping the URL and every field as strings, which is what a server
// needs before it can answer.
//
// And the session list under load: lookups per second with 10,000 sessions
// from 1 to 8 threads, beside a std::unordered_map with an LRU list under
// one std::mutex doing the same work.
#include "httpserver/httpconnection.h"
#include "httpserver/sessionlist.h"

#include <http_parser.h>

#include <benchmark/benchmark.h>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace
{

// Two pairs of benchmarks share their input so that each pair can be compared. The first sends one
// fixed request head through THTTPConnection and through http_parser, with an argument that adds
// the parameter or string work. The second looks up the same session IDs in a TSessionList and in
// standard containers under a mutex, both drawing on one fixture and walking it by the same index
// sequence. A refused head or a lost session marks the run as failed.
std::string BrowserHead()
{
  std::string Query;
  // Round 1 adds "&param1=value%207", an escaped space followed by 7, so every value holds an
  // escape.
  for (int i = 0; i < 20; ++i)
    Query += (i ? "&" : "") + std::string("param") + std::to_string(i) + "=value%20" + std::to_string(i * 7);
  return "GET /exec?" + Query +
         " HTTP/1.1\r\n"
         "Host: 192.168.1.1\r\n"
         "Connection: keep-alive\r\n"
         "Cache-Control: max-age=0\r\n"
         "Upgrade-Insecure-Requests: 1\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
         "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
         "Referer: http://192.168.1.1/index.html\r\n"
         "Accept-Encoding: gzip, deflate\r\n"
         "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8,de;q=0.7\r\n"
         "Cookie: sessionid=Zm9vYmFyYmF6cXV4cXV1eDEy; lang=en; theme=dark\r\n"
         "\r\n";
}

void BM_CorvalinHeadAndParameters(benchmark::State& State)
{
  const std::string Head = BrowserHead();
  corvalin::TStringByteStream Stream;
  for (auto _ : State)
  {
    // A new connection for each round puts its construction into the time and keeps the previous
    // round's head out of this one.
    corvalin::THTTPConnection Connection(Stream, nullptr);
    Connection.Feed(Head.data(), static_cast<int32_t>(Head.size()));
    // The order matters: ParseRequestURI is given the Host field and the target of the parsed
    // head, and runs only when the head was accepted.
    if (Connection.ParseHead() != corvalin::hvAccepted ||
        !Connection.ParseRequestURI(false, Connection.Request().Get(corvalin::rfHost), Connection.Target(),
                                    "/w"))
      State.SkipWithError("head refused");
    // With argument 0 the left side is false and GetParameters is not called, which leaves that
    // work out of the time.
    if (State.range(0) != 0 && Connection.GetParameters().Count() != 20)
      State.SkipWithError("parameters lost");
    benchmark::DoNotOptimize(Connection.Path());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Head.size()));
  State.SetLabel(std::to_string(Head.size()) + " bytes" + (State.range(0) != 0 ? ", 20 parameters" : ""));
}
BENCHMARK(BM_CorvalinHeadAndParameters)->Arg(0)->Arg(1);

struct THTTPParserFields
{
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Fields;
  bool Complete = false;
};

// Returns 0 because a nonzero result from a data callback makes http_parser stop with an error.
int NoData(http_parser*, const char*, size_t)
{
  return 0;
}

int NoEvent(http_parser*)
{
  return 0;
}

// Appends, because http_parser may deliver one URL in several pieces.
int KeepURL(http_parser* Parser, const char* At, size_t Length)
{
  static_cast<THTTPParserFields*>(Parser->data)->URL.append(At, Length);
  return 0;
}

int KeepField(http_parser* Parser, const char* At, size_t Length)
{
  auto& Fields = static_cast<THTTPParserFields*>(Parser->data)->Fields;
  if (Fields.empty() || !Fields.back().second.empty())
    Fields.emplace_back();
  Fields.back().first.append(At, Length);
  return 0;
}

int KeepValue(http_parser* Parser, const char* At, size_t Length)
{
  static_cast<THTTPParserFields*>(Parser->data)->Fields.back().second.append(At, Length);
  return 0;
}

int HeadComplete(http_parser* Parser)
{
  static_cast<THTTPParserFields*>(Parser->data)->Complete = true;
  return 0;
}

void BM_HTTPParserHead(benchmark::State& State)
{
  const std::string Head = BrowserHead();
  const bool Keep = State.range(0) != 0;
  http_parser_settings Settings;
  http_parser_settings_init(&Settings);
  Settings.on_message_begin = NoEvent;
  Settings.on_url = Keep ? KeepURL : NoData;
  Settings.on_header_field = Keep ? KeepField : NoData;
  Settings.on_header_value = Keep ? KeepValue : NoData;
  Settings.on_headers_complete = HeadComplete;
  for (auto _ : State)
  {
    // The callbacks append, so each round needs empty fields; they reach them through the parser's
    // data pointer.
    THTTPParserFields Fields;
    http_parser Parser;
    http_parser_init(&Parser, HTTP_REQUEST);
    Parser.data = &Fields;
    const size_t Used = http_parser_execute(&Parser, &Settings, Head.data(), Head.size());
    if (Used != Head.size() || !Fields.Complete)
      State.SkipWithError("http_parser refused the head");
    // The callback delivers the URL unsplit, so finding its path and query takes this separate
    // call, which is timed only when the strings are kept.
    if (Keep)
    {
      http_parser_url URL;
      http_parser_url_init(&URL);
      if (http_parser_parse_url(Fields.URL.data(), Fields.URL.size(), 0, &URL) != 0)
        State.SkipWithError("http_parser refused the URL");
      benchmark::DoNotOptimize(URL);
    }
    benchmark::DoNotOptimize(Fields);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Head.size()));
  State.SetLabel(Keep ? "URL and fields kept as strings" : "callbacks do nothing");
}
BENCHMARK(BM_HTTPParserHead)->Arg(0)->Arg(1);

constexpr int SessionCount = 10000;

// Sessions of 10,000 clients, made once and shared by the threads.
struct TSessionFixture
{
  TSessionFixture() : Sessions(corvalin::TClockSource::Real(), corvalin::FillSecureRandom, 65536)
  {
    for (int i = 0; i < SessionCount; ++i)
    {
      Clients.push_back(corvalin::IPv4ToAddress(0x0A000000u + static_cast<uint32_t>(i)));
      IDs.push_back(Sessions.CreateSession("user" + std::to_string(i), "$admin", Clients.back()));
      Sessions.ExtendSession(IDs.back(), corvalin::StatisticsSessionLifetime, Clients.back());
    }
  }
  corvalin::TSessionList Sessions;
  std::vector<corvalin::TIPv4orV6Address> Clients;
  std::vector<std::string> IDs;
};

TSessionFixture& SessionFixture()
{
  // A function static is built once: the first thread to arrive constructs it while the others
  // wait.
  static TSessionFixture Fixture;
  return Fixture;
}

void BM_SessionLookups(benchmark::State& State)
{
  TSessionFixture& Fixture = SessionFixture();
  // Threads start 7919 apart. The step is 4729 modulo 10000 and shares no factor with 10000, so a
  // thread visits all sessions before it repeats one: thread 0 takes 4729, 9458, 4187.
  uint32_t Next = static_cast<uint32_t>(State.thread_index()) * 7919u;
  for (auto _ : State)
  {
    Next = (Next + 104729u) % SessionCount;
    if (!Fixture.Sessions.SessionExists(Fixture.IDs[Next], Fixture.Clients[Next]))
      State.SkipWithError("session lost");
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_SessionLookups)->ThreadRange(1, 8)->UseRealTime();

// The yardstick: the same records in std containers, under one mutex.
struct TStdSessions
{
  struct TRecord
  {
    std::string UserName;
    corvalin::TIPv4orV6Address Client;
    int64_t Expiry;
    // The record's own node in the outer list. List iterators survive a splice within the list, so
    // this needs no update when the order changes.
    std::list<std::string>::iterator Recency;
  };
  TStdSessions()
  {
    const TSessionFixture& Fixture = SessionFixture();
    for (int i = 0; i < SessionCount; ++i)
    {
      Recency.push_front(Fixture.IDs[static_cast<size_t>(i)]);
      // The INT64_MAX expiry keeps a record from running out, while each lookup that finds it
      // still pays for reading the clock.
      Records.emplace(Fixture.IDs[static_cast<size_t>(i)],
                      TRecord{"user", Fixture.Clients[static_cast<size_t>(i)], INT64_MAX, Recency.begin()});
    }
  }
  bool Exists(const std::string& ID, const corvalin::TIPv4orV6Address& Client)
  {
    // Even a lookup needs the lock exclusively, since a hit reorders the list.
    std::lock_guard<std::mutex> Guard(Lock);
    const auto Found = Records.find(ID);
    if (Found == Records.end() || corvalin::TClockSource::Real().Milliseconds() >= Found->second.Expiry ||
        !(Found->second.Client == Client))
      return false;
    // Relinks the node at the front in constant time, without an allocation or a string copy.
    Recency.splice(Recency.begin(), Recency, Found->second.Recency);
    return true;
  }
  std::mutex Lock;
  std::list<std::string> Recency;
  std::unordered_map<std::string, TRecord> Records;
};

void BM_StdSessionLookups(benchmark::State& State)
{
  static TStdSessions Sessions;
  const TSessionFixture& Fixture = SessionFixture();
  uint32_t Next = static_cast<uint32_t>(State.thread_index()) * 7919u;
  for (auto _ : State)
  {
    Next = (Next + 104729u) % SessionCount;
    if (!Sessions.Exists(Fixture.IDs[Next], Fixture.Clients[Next]))
      State.SkipWithError("session lost");
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_StdSessionLookups)->ThreadRange(1, 8)->UseRealTime();

} // namespace
