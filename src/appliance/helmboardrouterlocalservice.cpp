/*
 * Adds two access lists to the web administration service's certificate settings and keeps them in
 * step with it. Loading seeds both lists with open default entries only if neither was set up
 * before and both are empty, then marks them as initialised before the base class finishes its own
 * load. Applying runs the base class first and the lists second, holding back an exception in
 * between.
 */
#include "appliance/helmboardrouterlocalservice.h"

#include "foundation/log.h"

#include <exception>

namespace corvalin
{

namespace
{

constexpr const char* CDefaultEntry = "Anyone from everywhere";
// An IPv4 network holds no IPv6 peer, and the pages are served on the tunnel
// device's IPv6 address too.
constexpr const char* CDefaultIPv6Entry = "Anyone from everywhere (IPv6)";

} // namespace

const TPropertyTable& THelmboardRouterLocalService::ClassProperties()
{
  using C = THelmboardRouterLocalService;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, THelmboardLocalService>("THelmboardRouterLocalService")
          .Add("HTTPACLs", &C::GetHTTPACLs, Shown("HTTP Access Control Lists", ""))
          .Add("HTTPSACLs", &C::GetHTTPSACLs, Shown("HTTPS Access Control Lists", ""))
          .Build();
  return Table;
}

THelmboardRouterLocalService::THelmboardRouterLocalService(std::string DeviceSerial,
                                                           TElMemoryCertStorage* Storage)
    : THelmboardLocalService(std::move(DeviceSerial), Storage),
      FHTTPACLs(std::make_unique<TLocalServiceACLs>(6, HTTPPort, "Helmboard HTTP")),
      FHTTPSACLs(std::make_unique<TLocalServiceACLs>(6, HTTPSPort, "Helmboard HTTPS"))
{
  FHTTPACLs->SetObjectName("HTTPACLs");
  FHTTPACLs->SetVisibleName("HTTP Access Control Lists");
  FHTTPACLs->SetOwner(this);
  FHTTPSACLs->SetObjectName("HTTPSACLs");
  FHTTPSACLs->SetVisibleName("HTTPS Access Control Lists");
  FHTTPSACLs->SetOwner(this);
}

void THelmboardRouterLocalService::Loaded()
{
  // Lists set up before (also emptied ones) stay as stored; one list left
  // empty while the other has entries gets nothing either.
  const bool Fresh = !FHTTPACLs->GetInitialised() && !FHTTPSACLs->GetInitialised();
  // The counts are checked as well as the flags, so entries already present in either list keep
  // the defaults out of both.
  if (Fresh && FHTTPACLs->GetAllowACL()->Count() == 0 && FHTTPSACLs->GetAllowACL()->Count() == 0)
  {
    Log(lsNotice, "[ACL] Helmboard HTTP/HTTPS Allow ACLs are empty - adding default policy for Helmboard: "
                  "Anyone from everywhere may access Helmboard through both HTTP and HTTPS.");
    for (TLocalServiceACLs* ACLs : {FHTTPACLs.get(), FHTTPSACLs.get()})
    {
      ACLs->AddDefaultEntry(CDefaultEntry, true, true);
      // A prefix length of 0 compares no address bits, so this network covers every IPv6 peer.
      ACLs->AddDefaultEntry(CDefaultIPv6Entry, true, true, "::/0");
    }
  }
  // Set even when no defaults were added; a later load then finds the lists initialised and does
  // not refill one that was emptied.
  FHTTPACLs->SetInitialised(true);
  FHTTPSACLs->SetInitialised(true);
  THelmboardLocalService::Loaded();
}

void THelmboardRouterLocalService::SetApplySettings(bool Value)
{
  // Kept until both lists are applied, so a certificate failure cannot leave the old access rules
  // in force.
  std::exception_ptr Failure;
  try
  {
    THelmboardLocalService::SetApplySettings(Value);
  }
  catch (...)
  {
    Failure = std::current_exception();
  }
  FHTTPACLs->SetApplySettings(true);
  FHTTPSACLs->SetApplySettings(true);
  if (Failure)
    std::rethrow_exception(Failure);
}

} // namespace corvalin
