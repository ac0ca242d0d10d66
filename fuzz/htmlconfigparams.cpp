// The HTML configurator's parameters come from any browser: the login, the
// inspected path, every dotted path with its value and the editors' fields.
// Whatever they hold, nothing beyond the user's write rights changes, the
// page is a whole document and no script element reaches it.
//
// Input: one byte choosing the session (bits 0-1: root, alice, bob, carol;
// bit 2: no valid session; bit 3: from another address; bit 4: with the
// session's form token), then the parameters URL-encoded ("a=b&c=d").
#include "fuzz/removeatexit.h"
#include "tests/configeditors/htmlconfigfixture.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace
{

corvalin::test::THTMLConfigFixture& Fixture()
{
  // Kept for the whole run (the engine may end the process from anywhere).
  static auto& F = corvalin::test::KeptFixture(new corvalin::test::THTMLConfigFixture(),
                                               [](auto& X) { return X.Rights.Directory; });
  return F;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  using namespace corvalin;
  test::THTMLConfigFixture& F = Fixture();
  static const char* const Users[] = {"root", "alice", "bob", "carol"};
  const std::string User = Users[Data[0] & 3];
  std::string ID;
  if (!(Data[0] & 4))
  {
    ID = F.Sessions.CreateSession(User, TWebConfigurator::Realm, test::AjaxClient("10.0.0.1"));
    F.Sessions.ExtendSession(ID, 3600, test::AjaxClient("10.0.0.1"));
  }
  THTTPParameterList Parameters;
  ReadURLEncodedPairs(std::string_view(reinterpret_cast<const char*>(Data) + 1, Size - 1), Parameters);
  Parameters.Add("sessionid", ID);
  if (Data[0] & 16)
    Parameters.Add("token", F.Web.FormToken(ID));
  TConfigurator& Config = *F.Rights.Config;
  // Only root may change LOGGING and the administration; bob and carol
  // may change nothing of EXAMPLE either.
  const std::string Guarded[] = {"LOGGING.PORT", "ADMINRIGHTS.USERS.BOB.EMAIL", "EXAMPLE.PORT"};
  std::string Before[3];
  for (int I = 0; I < 3; ++I)
    Before[I] = Config.GetValue(Guarded[I]);
  const int32_t Users0 = F.Rights.Users().Count();
  const TWebConfigRequest Request{Parameters, ID, &F.Sessions,
                                  test::AjaxClient(Data[0] & 8 ? "10.0.0.2" : "10.0.0.1")};
  const std::string Page = F.Web.HandleRequest(Request).Text;
  if (User != "root")
  {
    const int Checked = User == "alice" ? 2 : 3;
    for (int I = 0; I < Checked; ++I)
      if (Config.GetValue(Guarded[I]) != Before[I])
        std::abort();
    if (F.Rights.Users().Count() != Users0)
      std::abort();
  }
  if (Page.find("<script") != std::string::npos || !Page.ends_with("</html>\r\n"))
    std::abort();
  F.Sessions.Clear();
  F.Clock.Sleeps.clear();
  return 0;
}
