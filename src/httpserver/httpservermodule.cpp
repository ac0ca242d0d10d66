/*
 * Takes a request from the connection thread into module code and turns the outcome into a reply.
 * ServeRequest comes first: it may answer with a redirect, otherwise it tries the endpoint table
 * and then HandleRequest, or HandleRequest alone when endpoints are off. Errors found here go
 * through SendError, which logs, sleeps on the calling thread and only then replies.
 */
#include "httpserver/httpservermodule.h"

#include "foundation/log.h"
#include "httpserver/charsets.h"
#include "httpserver/httpconnection.h"

#include <algorithm>
#include <exception>

namespace corvalin
{

THTTPServerModule::THTTPServerModule(std::string Name) : FName(std::move(Name)) {}

void THTTPServerModule::HandleRequest([[maybe_unused]] THTTPConnection& Request) {}

void THTTPServerModule::AddEndpoint(const std::string& Path, std::function<void(THTTPConnection&)> Handler)
{
  // Adding the same path again replaces the earlier handler.
  FEndpoints[Path] = THTTPServerModuleEndpointInfo{Path, std::move(Handler)};
}

bool THTTPServerModule::FindEndpoint(std::string_view Path) const
{
  if (FEndpoints.find(Path) != FEndpoints.end())
    return true;
  // A plain, case-sensitive prefix test: the namespace "/api" also matches "/apix".
  return !FNamespace.empty() && Path.starts_with(FNamespace);
}

void THTTPServerModule::CallEndpoint(const THTTPServerModuleEndpointInfo& Endpoint, THTTPConnection& Request)
{
  try
  {
    if (Endpoint.Handler)
      Endpoint.Handler(Request);
  }
  catch (const std::exception&)
  {
    // The exception ends here, so the endpoint still counts as called and HandleRequest is not run
    // for the same request.
    SendError(Request, "Endpoint " + Endpoint.Name + " caused an internal server error", 500);
  }
}

bool THTTPServerModule::CallEndpointForPath(THTTPConnection& Request)
{
  const auto Found = FEndpoints.find(Request.Path());
  if (Found == FEndpoints.end())
    return false;
  // An endpoint with an empty handler is also reported as found; ServeRequest then sees that no
  // head was sent and answers 404.
  CallEndpoint(Found->second, Request);
  return true;
}

void THTTPServerModule::ServeRequest(THTTPConnection& Request)
{
  try
  {
    if (FLogRequests)
      LogFmt(lsInformational, "[", FName, "] [", Request.PeerName(), "] Requested ", Request.HostName(),
             Request.Path());
    if (FHTTPSOnly && !Request.IsHTTPS())
    {
      std::string Location = "https://" + Request.HostName() + Request.Path();
      if (!Request.Query().empty())
        Location += "?" + Request.Query();
      Request.Redirect(Location, false);
      return;
    }
    if (FUseEndpoints)
    {
      if (!CallEndpointForPath(Request))
        HandleRequest(Request);
      // In endpoint mode a HandleRequest that sends nothing, as the base one does, ends in a 404.
      if (!Request.HeadSent())
        SendError(Request, "No request handler found", 404);
      return;
    }
    HandleRequest(Request);
  }
  catch (const std::exception& Error)
  {
    LogInternalException("[" + FName + "] [" + Request.PeerName() + "] Exception occured while serving " +
                             Request.HostName() + Request.Path(),
                         Error);
  }
}

void THTTPServerModule::SendError(THTTPConnection& Request, std::string_view Text, int32_t Code)
{
  LogFmt(lsError, "[", FName, "] [", Request.PeerName(), "] Serving ", Request.HostName(), Request.Path(),
         " caused error ", static_cast<int64_t>(Code), ": ", Text);
  Throttle();
  Request.SendError(Text, Code, csISO8859_1);
}

void THTTPServerModule::Throttle()
{
  if (FThrottleFactor <= 0)
    return;
  // A factor so large that the range leaves 32 bits waits the longest the
  // range can express rather than wrapping to a short wait.
  const int64_t High = std::min<int64_t>(int64_t{FThrottleFactor} * 1000, 0xFFFFFFFFLL);
  // Capped at High so the range cannot invert. Factor 10 draws from 500 up to 10000, which the
  // division by 10 turns into 50 ms up to about a second.
  const int64_t Low = std::min<int64_t>(int64_t{FThrottleFactor} * 50, High);
  const uint32_t Draw = FRandom->NextInRange(static_cast<uint32_t>(Low), static_cast<uint32_t>(High));
  FClock->Sleep(Draw / 10);
}

} // namespace corvalin
