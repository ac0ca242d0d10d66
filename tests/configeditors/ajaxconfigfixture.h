// The AJAX configurator over the rights fixture's tree (alice may change
// EXAMPLE, bob may read it, carol may do neither), with a session list and
// the processor's sleeps on one manual clock, a seeded delay, a fake bus and
// a log history the test fills.
#pragma once

#include "configeditors/ajaxconfigprocessor.h"
#include "foundation/ipaddress.h"
#include "httpserver/httpparameters.h"
#include "httpserver/sessionlist.h"
#include "tests/config/rightsfixture.h"
#include "tests/configeditors/fakemessagebus.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <string>
#include <utility>
#include <vector>

namespace corvalin::test
{

inline TIPv4orV6Address AjaxClient(const char* Text)
{
  TIPv4orV6Address Address{};
  StrToAddress(Text, Address);
  return Address;
}

template <class TProcessor, class TMaster = TTestMaster>
class TAjaxConfigFixtureOf
{
public:
  TAjaxConfigFixtureOf() : Processor(*Rights.Config, Rights.Users(), &Bus)
  {
    Processor.SetClock(Clock);
    Processor.Throttle().SetClock(Clock);
    Processor.SetRandom(Random);
    Processor.SetLogHistory(
        [this](std::vector<TLogEntry>& Records, int64_t From)
        {
          Records.clear();
          for (const TLogEntry& Entry : History)
            if (Entry.SequenceNumber >= From)
              Records.push_back(Entry);
        });
  }

  // One request; "sessionid" among Pairs is the session the module took.
  TAjaxReply Ask(std::vector<std::pair<std::string, std::string>> Pairs, const char* From = "10.0.0.1")
  {
    THTTPParameterList Parameters;
    for (auto& [Name, Value] : Pairs)
      Parameters.Add(Name, Value);
    const TAjaxRequest Request{Parameters, Parameters.Value("sessionid"), &Sessions, AjaxClient(From)};
    return Processor.HandleRequest(Request);
  }
  std::string Login(const std::string& User, const char* From = "10.0.0.1")
  {
    return Ask({{"action", "login"}, {"username", User}, {"password", User + "-pw"}}, From).NewSessionID;
  }
  // Milliseconds the processor slept since the last call.
  uint32_t Slept()
  {
    uint32_t Total = 0;
    for (uint32_t Ms : Clock.Sleeps)
      Total += Ms;
    Clock.Sleeps.clear();
    return Total;
  }
  void AddHistory(int64_t Sequence, TLogSeverity Severity, const std::string& Message)
  {
    TLogEntry Entry{};
    Entry.SequenceNumber = Sequence;
    Entry.TimeStamp = EncodeDateTime(2026, 3, 4, 5, 6, 7, 0);
    Entry.Severity = Severity;
    Entry.SetMessage(Message);
    History.push_back(Entry);
  }

  TRightsFixtureOf<TMaster> Rights;
  TManualClock Clock{1000000};
  TSeededRandom Random;
  TSessionList Sessions{Clock};
  TFakeMessageBus Bus;
  std::vector<TLogEntry> History;
  TProcessor Processor;
};

using TAjaxConfigFixture = TAjaxConfigFixtureOf<TAjaxConfigProcessor>;

} // namespace corvalin::test
