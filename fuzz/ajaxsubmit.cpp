// The AJAX configurator's "submit" takes any parameter list from a logged-in
// browser: names and values of settings, repeated names, dotted names and
// several inspected paths. Whatever the list holds, nothing outside the
// user's write rights changes: bob (reader) and carol (nobody) change
// nothing at all, alice (writer of SAMPLE and EXAMPLE) never the users, the
// logging, the item closed to root, nor any object's access groups.
//
// Input: one byte choosing the user (bits 0-1: root, alice, bob, carol), then
// the parameters URL-encoded ("a=b&c=d"); the action is always "submit".
#include "fuzz/removeatexit.h"
#include "tests/configeditors/formfixture.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace
{

corvalin::test::TFormFixture& Fixture()
{
  // Kept for the whole run (the engine may end the process from anywhere).
  static auto& F = corvalin::test::KeptFixture(new corvalin::test::TFormFixture(),
                                               [](auto& X) { return X.Rights.Directory; });
  return F;
}

// What alice may not change, as it would be stored.
std::string Guarded(corvalin::test::TFormFixture& F, bool Everything)
{
  corvalin::TConfigurator& Config = *F.Rights.Config;
  auto Export = [&](const char* Path, const char* Tag)
  { return Config.ExportObjectXML(Config.FindObject(Path), Tag); };
  if (Everything)
    return Export("", "CONFIGURATION");
  std::string Out = Export("ADMINRIGHTS", "ADMINRIGHTS") + Export("LOGGING", "LOGGING") +
                    Export("SAMPLE.ITEMS.THIRD", "THIRD");
  for (const char* Path : {"SAMPLE.ADMINGROUPSREAD", "SAMPLE.ADMINGROUPSWRITE", "EXAMPLE.ADMINGROUPSREAD",
                           "EXAMPLE.ADMINGROUPSWRITE", "SAMPLE.ITEMS.ADMINGROUPSWRITE"})
    if (auto* Groups = dynamic_cast<corvalin::TStrings*>(Config.GetCollection(Path)))
      Out += Groups->GetText();
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  using namespace corvalin;
  test::TFormFixture& F = Fixture();
  static const char* const Users[] = {"root", "alice", "bob", "carol"};
  const int32_t Who = Data[0] & 3;
  const std::string ID = F.Sessions.CreateSession(Users[Who], AjaxConfigRealm, test::AjaxClient("10.0.0.1"));
  F.Sessions.ExtendSession(ID, AjaxSessionLifetime, test::AjaxClient("10.0.0.1"));
  THTTPParameterList Parameters;
  Parameters.Add("action", "submit");
  ReadURLEncodedPairs(std::string_view(reinterpret_cast<const char*>(Data) + 1, Size - 1), Parameters);
  const bool Everything = Who >= 2;
  const std::string Before = Who == 0 ? std::string() : Guarded(F, Everything);
  const TAjaxRequest Request{Parameters, ID, &F.Sessions, test::AjaxClient("10.0.0.1")};
  F.Processor.HandleRequest(Request);
  if (Who != 0 && Guarded(F, Everything) != Before)
    std::abort();
  F.Sessions.Clear();
  F.Clock.Sleeps.clear();
  F.Bus.Calls.clear();
  return 0;
}
