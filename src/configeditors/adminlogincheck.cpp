/*
 * Puts one password attempt through the throttle, the user list and the log, in that order, and
 * tells the throttle the outcome so that later attempts are judged by it. Each refusal sleeps on
 * the calling thread before it returns.
 */
#include "configeditors/adminlogincheck.h"

#include "config/adminusers.h"
#include "configeditors/ajaxconfigprocessor.h"
#include "foundation/log.h"

#include <utility>

namespace corvalin
{

TAdminLoginCheck::TAdminLoginCheck(TAdminUserList& Users, std::string Tag)
    : FUsers(Users), FTag(std::move(Tag)), FThrottle(*FClock)
{
}

bool TAdminLoginCheck::Check(const std::string& User, const std::string& Password,
                             const TIPv4orV6Address& Client)
{
  const std::string Address = AddressToStr(Client);
  const std::string Prefix = FTag + " [" + AuditUserName(User) + "@" + Address + "] ";
  auto FailureDelay = [this] { FClock->Sleep(1000 + FRandom->NextInRange(0, 1000)); };
  if (FThrottle.Blocked(Address, User) > 0)
  {
    // Shut out: the window's one line was written when it opened.
    FailureDelay();
    return false;
  }
  if (!User.empty() && FUsers.CheckPassword(User, Password))
  {
    FThrottle.Succeeded(Address, User);
    FUsers.UpdateLastLogin(User);
    return true;
  }
  std::string Notice;
  // Counted before the sleep, so attempts that arrive meanwhile already meet the updated throttle.
  const bool NewWindow = FThrottle.Failed(Address, User, Notice);
  FailureDelay();
  Log(lsNotice, Prefix + "Wrong password entered");
  if (NewWindow)
    Log(lsNotice, Prefix + Notice);
  return false;
}

} // namespace corvalin
