// A configuration as the daemon runs it, for the command line's tests (the
// rights fixture of the configuration's tests over a root of its own): the
// administration, the example settings and an object with a property of
// every kind the command line treats apart. People:
//   root   (password "root-pw") in the group "root";
//   alice  (password "alice-pw") in "ops", which may change EXAMPLE and VALUES;
//   bob    (password "bob-pw") in "audit", which may read them;
//   carol  (password "carol-pw") in no group.
// A session of the socket transport runs on one end of a socket pair; the
// test is the client on the other end.
#pragma once

#include "cli/clisocketconfig.h"
#include "config/adminsettings.h"
#include "config/configtypes.h"
#include "config/configurationstorage.h"
#include "config/configurator.h"
#include "config/examplesettings.h"
#include "config/passwordhash.h"
#include "config/virtualstring.h"
#include "config/virtualstrings.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"
#include "tests/config/rightsfixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvalin::test
{

CORVALIN_ENUM(TCLITestLevel, clLow, clHigh, clVery_High);

class TCLITestValues : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TCLITestValues;
    static const TPropertyTable Table =
        TPropertyTableBuilder<C, TConfigurableObject>("TCLITestValues")
            .Add("Name", &C::FName, &C::FName)
            .Add<TIPv4String>("Address", &C::FAddress, &C::FAddress)
            .Add("Count", &C::FCount, &C::FCount)
            .Add("Ratio", &C::FRatio, &C::FRatio)
            .Add("Enabled", &C::FEnabled, &C::FEnabled)
            .Add("Level", &C::FLevel, &C::FLevel)
            .Add<TPasswordString>("Secret", &C::FSecret, &C::FSecret)
            .Add<TMemoString>("Notes", &C::FNotes, &C::FNotes)
            .Add("Lines", &C::FLines, [](C& O, const TStringList& V) { O.FLines.Assign(V); })
            .Add("Choice", &C::FChoice)
            .Add("Hidden", &C::FHidden, &C::FHidden)
            .Add("Fixed", &C::FFixed)
            .Add<bool>("Reset", NoGetter, [](C& O, bool V) { O.ResetCount += V ? 1 : 100; })
            .Add<std::string>("Rename", NoGetter, [](C& O, std::string V) { O.FName = V; })
            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TCLITestValues()
  {
    FChoiceList.Add("first");
    FChoiceList.Add("second");
    FChoice = std::make_unique<TVirtualStringEnumeration>(FChoiceList);
    SetObjectName("values");
    SetVisibleName("Values");
    SetDescription("Values of [b]every[/b] kind.");
    SetStoredInFile(true);
    MetaData().AddProperty("Name", "Name", "The name.\\nSecond line.", true, uaReadWrite, 0, 63);
    MetaData().AddProperty("Address", "Address", "", true, uaReadWrite);
    MetaData().AddProperty("Count", "Count", "", true, uaReadWrite, 1, 65535);
    MetaData().AddProperty("Ratio", "Ratio", "", true, uaReadWrite, 0.5, 2.25);
    MetaData().AddProperty("Enabled", "Enabled", "", true, uaReadWrite);
    MetaData().AddProperty("Level", "Level", "", true, uaReadWrite);
    MetaData().AddProperty("Secret", "Secret", "", true, uaReadWrite);
    MetaData().AddProperty("Notes", "Notes", "", true, uaReadWrite);
    MetaData().AddProperty("Lines", "Lines", "", true, uaReadWrite);
    MetaData().AddProperty("Choice", "Choice", "", true, uaReadWrite);
    MetaData().AddProperty("Fixed", "Fixed", "", true, uaRead);
    MetaData().AddProperty("Reset", "Reset counters", "", false, uaReadWrite);
    MetaData().AddProperty("Rename", "Rename", "", false, uaReadWrite);
    CLITools().AddTool("ping", "Ping tool", "", false, false);
  }

  std::string FName = "alpha";
  std::string FAddress = "10.0.0.1";
  int32_t FCount = 5;
  double FRatio = 1.5;
  bool FEnabled = true;
  TCLITestLevel FLevel = clHigh;
  std::string FSecret = "hush";
  std::string FNotes;
  TStringList FLines;
  TStringList FChoiceList;
  std::unique_ptr<TVirtualStringEnumeration> FChoice;
  std::string FHidden = "invisible";
  int32_t FFixed = 7;
  int32_t ResetCount = 0;
};

// Setters that refuse: with a line at Error, silently, by their limits, by
// their choices, and a function that cannot act twice on one name.
class TCLITestChecks : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TCLITestChecks;
    static const TPropertyTable Table =
        TPropertyTableBuilder<C, TConfigurableObject>("TCLITestChecks")
            // Plain text whose setter checks it, so the setter's own line is
            // what a refusal carries (address types are refused before it).
            .Add("Gateway", &C::FGateway,
                 StoredField(
                     &C::FGateway,
                     [](const std::string& V)
                     { return V.empty() || V.find_first_not_of("0123456789.") == std::string::npos; },
                     "The gateway must be an IPv4 address."))
            .Add("Mode", &C::FMode,
                 StoredField(&C::FMode, [](const std::string& V) { return V == "fast" || V == "safe"; }))
            .Add("Channels", &C::FChannels, &C::FChannels)
            .Add("Tags", &C::GetTags, &C::SetTags)
            .Add<std::string>("AddTag", NoGetter,
                              [](C& O, std::string V)
                              {
                                if (O.FTagChoices.IndexOf(V) >= 0)
                                  Log(lsError, "A tag named " + V + " exists already.");
                                else
                                  O.AddChoice(V);
                              })
            // An instruction that reads false before and after it ran.
            .Add<bool>(
                "Apply", [](const C&) { return false; },
                [](C& O, bool V)
                {
                  if (!V)
                    return;
                  ++O.FApplies;
                  if (O.FApplyFails)
                    Log(lsError, "The apply failed.");
                })
            // A stored switch whose setter keeps it off without a word.
            .Add<bool>("Guarded", &C::FGuarded, [](C&, bool) {})
            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TCLITestChecks()
  {
    AddChoice("red");
    AddChoice("green");
    FTags = std::make_unique<TVirtualStringsStringListSelection>(FTagChoices, false);
    SetObjectName("checks");
    SetVisibleName("Checks");
    SetStoredInFile(true);
    MetaData().AddProperty("Gateway", "Gateway", "", true, uaReadWrite, 0, 15);
    MetaData().AddProperty("Mode", "Mode", "", true, uaReadWrite);
    MetaData().AddProperty("Channels", "Channels", "", true, uaReadWrite, 0, 6);
    MetaData().AddProperty("Tags", "Tags", "", true, uaReadWrite);
    MetaData().AddProperty("AddTag", "Add a tag", "", false, uaReadWrite);
    MetaData().AddProperty("Apply", "Apply", "", false, uaReadWrite);
    MetaData().AddProperty("Guarded", "Guarded", "", true, uaReadWrite);
  }

  // A selection holds the lines' objects: each choice has one of its own.
  void AddChoice(const std::string& Name)
  {
    FTagChoices.AddObject(Name, &FTagIds[static_cast<size_t>(FTagChoices.GetCount()) % std::size(FTagIds)]);
  }
  TVirtualStringsStringListSelection* GetTags() const { return FTags.get(); }
  void SetTags(const TVirtualStringsStringListSelection& Value)
  {
    if (&Value != FTags.get())
      FTags->Assign(Value);
  }

  std::string FGateway;
  std::string FMode = "safe";
  int32_t FChannels = 1;
  TStringList FTagChoices;
  char FTagIds[16] = {};
  std::unique_ptr<TVirtualStringsStringListSelection> FTags;
  int32_t FApplies = 0;
  bool FApplyFails = false;
  bool FGuarded = false;
};

class TCLITestMaster : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties()
  {
    using C = TCLITestMaster;
    static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableObject>("TCLITestMaster")
                                            .Add("Adminrights", &C::FAdmin)
                                            .Add("Example", &C::FExample)
                                            .Add("Values", &C::FValues)
                                            .Add("Checks", &C::FChecks)
                                            .Build();
    return Table;
  }
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  explicit TCLITestMaster(TAdminRightsGroupCollection& Groups)
      : FAdmin(std::make_unique<TAdminSettings>(Groups))
  {
    SetObjectName("master");
    SetVisibleName("Configuration");
    SetStoredInFile(true);
    FAdmin->SetVisibleName("Administration");
    for (const char* Name : {"Adminrights", "Example", "Values", "Checks"})
      MetaData().AddProperty(Name, Name, "", true, uaReadWrite);
  }

  std::unique_ptr<TAdminSettings> FAdmin;
  std::unique_ptr<TExampleSettings> FExample = std::make_unique<TExampleSettings>();
  std::unique_ptr<TCLITestValues> FValues = std::make_unique<TCLITestValues>();
  std::unique_ptr<TCLITestChecks> FChecks = std::make_unique<TCLITestChecks>();
};

// The rights fixture over the master above, with root's password set, the
// same rights on VALUES as on EXAMPLE, and saving at every change.
class TCLIFixture : public TRightsFixtureOf<TCLITestMaster>
{
public:
  TCLIFixture()
  {
    Config->SetValue("ADMINRIGHTS.USERS.ROOT.PASSWORD", "root-pw");
    Master->FValues->GetAdminGroupsWrite()->Add("ops");
    Master->FValues->GetAdminGroupsRead()->Add("audit");
    Master->FChecks->GetAdminGroupsWrite()->Add("ops");
    Config->SetAutoSave(true);
    Storage.Saves = 0;
  }

  TAdminSettings& Admin() { return *Master->FAdmin; }
  TCLITestValues& Values() { return *Master->FValues; }
  TCLITestChecks& Checks() { return *Master->FChecks; }
};

// A socket session whose reads can be scripted: a scripted entry is a line,
// or none for a read that found nothing.
class TScriptedSession : public TCLISocketConfigThread
{
public:
  using TCLISocketConfigThread::TCLISocketConfigThread;

  void Script(std::optional<std::string> Entry) { FScript.push_back(std::move(Entry)); }
  bool Scripted() const { return !FScript.empty(); }
  int32_t Reads = 0;
  // What TOOL ran: name, object path, arguments.
  std::vector<std::string> ToolRuns;

protected:
  bool RunTool(const std::string& Name, const std::string& ObjectPath, const std::string& Arguments) override
  {
    ToolRuns = {Name, ObjectPath, Arguments};
    if (Arguments == "fail")
      throw std::runtime_error("tool failed");
    SendStreamStart("Running " + Name);
    SendRaw("output\r\n");
    SendStreamEnd();
    return true;
  }

  bool ReadLine(std::string& Line) override
  {
    ++Reads;
    if (FScript.empty())
      return TCLISocketConfigThread::ReadLine(Line);
    std::optional<std::string> Entry = std::move(FScript.front());
    FScript.pop_front();
    Line = Entry.value_or("");
    return Entry.has_value();
  }

private:
  std::deque<std::optional<std::string>> FScript;
};

// A session on one end of a socket pair, not started; the test reads what it
// sends on the other end.
class TSessionFixture : public TCLIFixture
{
public:
  TSessionFixture()
  {
    int Pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
    Client.Reset(Pair[0]);
    Session = std::make_unique<TScriptedSession>(*Config, Admin(), Pair[1]);
    Session->SetLoginDelay([this](uint32_t Failed) { Delays.push_back(Failed); });
  }

  // What the session sent so far.
  std::string Received()
  {
    std::string Text;
    char Buffer[4096];
    while (::poll(nullptr, 0, 0) == 0)
    {
      const ssize_t Count = ::recv(Client.Get(), Buffer, sizeof Buffer, MSG_DONTWAIT);
      if (Count <= 0)
        break;
      Text.append(Buffer, static_cast<size_t>(Count));
    }
    return Text;
  }
  // The reply to one command line.
  std::string Command(const std::string& Line)
  {
    Session->ExecuteLine(Line);
    return Received();
  }
  void Send(const std::string& Text) { ::send(Client.Get(), Text.data(), Text.size(), MSG_NOSIGNAL); }
  void Login(const std::string& User)
  {
    Command("USER " + User);
    ASSERT_EQ(Command("PASSWORD " + User + "-pw"), "OK 0 lines following; Password accepted\r\n");
  }

  TUniqueDescriptor Client;
  std::unique_ptr<TScriptedSession> Session;
  std::vector<uint32_t> Delays;
};

} // namespace corvalin::test
