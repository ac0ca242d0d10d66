// Tools in the browser, two measures.
//
// Form: a 50-field tool form (text fields whose values need escaping, inside
// a panel) written by the widget and finished; the baseline builds the same
// text with plain std::string appends and the same escaping. Items/s counts
// forms.
//
// Runner: "seq 1 200000" run on a pseudo-terminal by the shell worker, every
// line pushed through the bus to a session whose push callback takes it (as
// the websocket does); the baseline is the same command under
// "script -q -c" (util-linux) read from a pipe. Items/s counts lines; the
// counter first_line_ms is the time from the start to the first line.
#include "foundation/escaping.h"
#include "foundation/logentry.h"
#include "foundation/monotonicclock.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "webui/ajaxmessagehandler.h"
#include "webui/ajaxshellthread.h"
#include "webui/ajaxwidget.h"
#include "webui/ajaxwidgetthread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr int Fields = 50;
// Serves both as the upper bound given to seq, which prints one line per number, and as the count
// of lines a run must deliver.
constexpr int64_t Lines = 200000;

// The list comes back empty even when the caller passes one with entries in it, so no old log
// entries add to the work measured.
class TNoHistory : public corvalin::TAjaxLogHistory
{
public:
  void CopySince(std::vector<corvalin::TLogEntry>& List, int64_t) const override { List.clear(); }
};

class TFormWidget : public corvalin::TAJAXWidget
{
public:
  using corvalin::TAJAXWidget::TAJAXWidget;
  // The panel has to be closed before the form that holds it, and FinishReply comes last because
  // it hands back the text. The apostrophe and the double quotes in the values give the escaping
  // something to do: field 3 is named f3 and holds it's value "3".
  std::string HandleRequest() override
  {
    WriteWidgetStartReply("bench", "Bench 'form'");
    BeginForm();
    BeginPanel("Settings");
    for (int I = 0; I < Fields; ++I)
      WriteTextField("Field " + std::to_string(I) + ":", "f" + std::to_string(I),
                     "it's value \"" + std::to_string(I) + "\"", 0, 255);
    EndPanel();
    EndForm();
    return FinishReply();
  }
};

// Member order matters: the bus is built from the history, and the environment from the bus and
// the threads. Destruction runs the other way, so the threads object goes before the bus that its
// workers push into.
struct TBench
{
  TNoHistory History;
  corvalin::TAjaxMessageHandler Bus{corvalin::TClockSource::Real(), corvalin::TRandomSource::Real(), History,
                                    false};
  corvalin::TAjaxWidgetThreads Threads;
  corvalin::TAjaxWidgetEnvironment Environment{Bus, Threads};
};

// The request is received and parsed once, outside the timed loop. Building the widget, writing
// the form and destroying its instance are all timed, whereas the baseline builds nothing but
// text.
void BM_FormWidget(benchmark::State& state)
{
  TBench B;
  corvalin::TStringByteStream Stream("GET /exec?sessionid=S1 HTTP/1.1\r\nHost: b\r\n\r\n");
  corvalin::THTTPConnection Connection(Stream, nullptr);
  Connection.ReceiveHead(1000);
  Connection.ParseRequestURI(false, "b", Connection.Target(), "/srv/www");
  size_t Bytes = 0;
  for (auto _ : state)
  {
    TFormWidget Widget(B.Environment, Connection, "bench");
    const std::string Reply = Widget.HandleRequest();
    Bytes += Reply.size();
    benchmark::DoNotOptimize(Reply.data());
    // One temporary instance per form: keep the session small.
    B.Bus.DestroyInstance("S1", Widget.InstanceName());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(Bytes));
}
BENCHMARK(BM_FormWidget);

void BM_FormBaseline(benchmark::State& state)
{
  size_t Bytes = 0;
  for (auto _ : state)
  {
    std::string Reply = "{ \"success\": true, \"vwidgetinstanceid\": \"TMP1\", \"vwidgetname\": \"bench\", "
                        "\"vwidgetvisiblename\": \"" +
                        corvalin::EscapeJavaScript("Bench 'form'") +
                        "\", \"vwidgetpath\": \"\", \"data\": [\r\n";
    Reply += "{\r\nxtype: 'form',\r\nitems: [\r\n{\r\nxtype: 'panel',\r\ntitle: 'Settings',\r\nitems: [\r\n";
    for (int I = 0; I < Fields; ++I)
    {
      // The separator goes before every field but the first, so 50 fields get 49 commas and no
      // trailing one.
      if (I > 0)
        Reply += ",\r\n";
      Reply += "{\r\nxtype: 'textfield',\r\nname: 'f" + std::to_string(I) + "',\r\nvalue: '" +
               corvalin::EscapeJavaScript("it's value \"" + std::to_string(I) + "\"") +
               "',\r\nfieldLabel: ' " + corvalin::EscapeJavaScript("Field " + std::to_string(I) + ":") +
               "',\r\nlabelWidth: 300,\r\nminLength: 0,\r\nmaxLength: 255,\r\nanchor: '100%'\r\n}\r\n";
    }
    // Closes, from the inside out, the panel's items, the panel, the form's items, the form, the
    // data array and the reply.
    Reply += "]\r\n}\r\n]\r\n}\r\n]\r\n}\r\n";
    Bytes += Reply.size();
    benchmark::DoNotOptimize(Reply.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(Bytes));
}
BENCHMARK(BM_FormBaseline);

double Ms(std::chrono::steady_clock::time_point From, std::chrono::steady_clock::time_point To)
{
  return std::chrono::duration<double, std::milli>(To - From).count();
}

void BM_ShellRunner(benchmark::State& state)
{
  double FirstLineMs = 0;
  for (auto _ : state)
  {
    TBench B;
    std::atomic<int64_t> Count{0};
    std::chrono::steady_clock::time_point First{};
    // The instance and the callback are in place before the worker starts, so that even the first
    // line has a taker.
    B.Bus.AttachInstance("S1", "TMP1");
    B.Bus.SetPushCallback("S1",
                          [&](const std::string&, const std::string&, const std::string& Fragment, bool)
                          {
                            // fetch_add returns the count before the addition, so only the first
                            // fragment sees 0 and sets the time.
                            if (Count.fetch_add(1) == 0)
                              First = std::chrono::steady_clock::now();
                            benchmark::DoNotOptimize(Fragment.data());
                            return true;
                          });
    const auto Start = std::chrono::steady_clock::now();
    B.Threads.Start("S1", std::make_unique<corvalin::TAJAXWidgetShellThread>(
                              B.Bus, "TMP1", "seq 1 " + std::to_string(Lines), false,
                              [](std::string&) { return true; }, corvalin::TClockSource::Real()));
    // First is a plain time point and the callback refers to locals of this iteration, so nothing
    // may read First or leave the scope until no worker runs. The last sleep counts towards the
    // iteration's time but not towards first_line_ms.
    while (B.Threads.Running() > 0)
      corvalin::TVThread::Sleep(1);
    FirstLineMs += Ms(Start, First);
    // The callback counts calls, so this holds only if every line arrives as one fragment of its
    // own.
    if (Count.load() != Lines)
      state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * Lines);
  state.counters["first_line_ms"] = FirstLineMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ShellRunner)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ScriptPipeBaseline(benchmark::State& state)
{
  double FirstLineMs = 0;
  for (auto _ : state)
  {
    const auto Start = std::chrono::steady_clock::now();
    // The deleter is pclose, which waits for the command to end, so that wait is timed in each
    // iteration too. script gives seq a pseudo-terminal, as the shell worker does, and its
    // typescript goes to /dev/null.
    std::unique_ptr<FILE, int (*)(FILE*)> Pipe(
        ::popen(("script -q -c 'seq 1 " + std::to_string(Lines) + "' /dev/null").c_str(), "r"), &::pclose);
    if (!Pipe)
    {
      state.SkipWithError("script did not start");
      return;
    }
    // The longest line, 200000 with its line ending, is far shorter than the buffer, so one fgets
    // call takes one whole line.
    char Line[256];
    int64_t Count = 0;
    while (std::fgets(Line, sizeof(Line), Pipe.get()))
      if (Count++ == 0)
        FirstLineMs += Ms(Start, std::chrono::steady_clock::now());
    if (Count != Lines)
      state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * Lines);
  state.counters["first_line_ms"] = FirstLineMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScriptPipeBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
