// The AJAX configurator's parameters come from any logged-in browser (and,
// for the login actions, from anyone): every action, inspected path,
// instance list, log id and credential is read from them. Whatever they
// hold, the dispatcher answers within its rules: no crash, no read beyond a
// text, and a user without the read right never gets a description.
//
// Input: one byte choosing the session (bits 0-1: root, alice, bob, carol;
// bit 2: no valid session; bit 3: from another address), then the parameters
// URL-encoded ("a=b&c=d").
#include "fuzz/removeatexit.h"
#include "tests/configeditors/ajaxconfigfixture.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace
{

corvalin::test::TAjaxConfigFixture& Fixture()
{
  // Kept for the whole run (the engine may end the process from anywhere).
  static auto& F = corvalin::test::KeptFixture(new corvalin::test::TAjaxConfigFixture(),
                                               [](auto& X) { return X.Rights.Directory; });
  // Deletions sleep on a clock of their own, which does not wait.
  static corvalin::TManualClock DeletionClock;
  static const bool ClockSet = (F.Processor.SetDeletionClock(DeletionClock), true);
  (void)ClockSet;
  return F;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  using namespace corvalin;
  test::TAjaxConfigFixture& F = Fixture();
  static const char* const Users[] = {"root", "alice", "bob", "carol"};
  const char* User = Users[Data[0] & 3];
  std::string ID;
  if (!(Data[0] & 4))
  {
    ID = F.Sessions.CreateSession(User, AjaxConfigRealm, test::AjaxClient("10.0.0.1"));
    F.Sessions.ExtendSession(ID, AjaxSessionLifetime, test::AjaxClient("10.0.0.1"));
  }
  THTTPParameterList Parameters;
  ReadURLEncodedPairs(std::string_view(reinterpret_cast<const char*>(Data) + 1, Size - 1), Parameters);
  const TAjaxRequest Request{Parameters, ID, &F.Sessions,
                             test::AjaxClient(Data[0] & 8 ? "10.0.0.2" : "10.0.0.1")};
  const std::string Reply = F.Processor.HandleRequest(Request).Text;
  const std::string Inspect = Parameters.Value("inspect");
  if (Parameters.Value("action") == "description" && Reply.find("<h2>") != std::string::npos &&
      !F.Rights.Config->HasReadAccess(Inspect == "root" || Inspect == "ROOT" ? "" : Inspect, User))
    std::abort();
  F.Processor.WaitForDeletions();
  F.Sessions.Clear();
  F.Clock.Sleeps.clear();
  F.Bus.Calls.clear();
  return 0;
}
