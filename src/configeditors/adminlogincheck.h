// The administrator password check of the web modules that log a client in
// with a user name and password of their own (the captive portal, the
// statistics stream): a wrong password is answered after 1000 to 1999 ms,
// and from the fifth failure of an address or a user name on, a back-off
// shuts that address or user out (TLoginThrottle) without looking at the
// password. Failures are logged with the (escaped) user name and the
// client's address, never with the password.
//
// Any connection thread may call it; the user list and the throttle lock
// themselves.
#pragma once

#include "configeditors/loginthrottle.h"
#include "foundation/ipaddress.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"

#include <string>

namespace corvalin
{

class TAdminUserList;

class TAdminLoginCheck
{
public:
  // Tag opens the log lines ("[CPORTAL]").
  TAdminLoginCheck(TAdminUserList& Users, std::string Tag);
  TAdminLoginCheck(const TAdminLoginCheck&) = delete;
  TAdminLoginCheck& operator=(const TAdminLoginCheck&) = delete;

  // True for a known user with this password; a success also stamps the
  // user's last login.
  bool Check(const std::string& User, const std::string& Password, const TIPv4orV6Address& Client);

  // The failure delay's sleep and draw; the real ones by default.
  void SetClock(const TClockSource& Clock)
  {
    FClock = &Clock;
    FThrottle.SetClock(Clock);
  }
  void SetRandom(const TRandomSource& Random) { FRandom = &Random; }
  TLoginThrottle& Throttle() { return FThrottle; }

private:
  TAdminUserList& FUsers;
  std::string FTag;
  const TClockSource* FClock = &TClockSource::Real();
  const TRandomSource* FRandom = &TRandomSource::PerThread();
  TLoginThrottle FThrottle;
};

} // namespace corvalin
