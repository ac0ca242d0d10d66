#include "httpserver/services.h"

#include "appliance/corvalincloudserver.h"
#include "appliance/serviceslots.h"
#include "appliance/sharedconnectionlimiter.h"
#include "foundation/httpscertvalidator.h"
#include "foundation/interfaceinfo.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"
#include "httpserver/cachedfiles.h"
#include "httpserver/channelhandovermodule.h"
#include "httpserver/httpserverlistener.h"
#include "httpserver/sessionlist.h"
#include "httpserver/testdownloadmodule.h"
#include "tunnels/handshakeenvironment.h"
#include "tunnels/sbbsslvpnsocket.h"

#include <string>

namespace corvalin
{

namespace
{

// The address the web ports are bound to while the settings leave them on
// every address: the router's own side of the tunnel device, so that the
// tunnels' listener keeps port 443 of every other address.
constexpr const char* WebInterface = "tun0";
constexpr const char* AnyAddress = "0.0.0.0";

bool UsesTunnelAddress(const std::string& Configured)
{
  return Configured.empty() || Configured == AnyAddress;
}

std::string BindAddress(const std::string& Configured)
{
  if (!UsesTunnelAddress(Configured))
    return Configured;
  const std::string Tunnel = GetInterfaceIPv4Str(WebInterface);
  return Tunnel.empty() ? AnyAddress : Tunnel;
}

void BindWebAddress(THTTPServerListenerThread& Listener, const std::string& Address, int32_t Port,
                    const char* What)
{
  if (!Listener.AddListener(Address, Port, "", true))
  {
    const bool IPv6 = Address.find(':') != std::string::npos;
    Log(lsError, std::string("[HTTP] Unable to bind the ") + What + " server to " +
                     (IPv6 ? "[" + Address + "]" : Address) + ":" + std::to_string(Port));
  }
}

// On the tunnel device the server also answers on its IPv6 address, when
// the device has one.
void BindWebPort(THTTPServerListenerThread& Listener, const std::string& Configured, int32_t Port,
                 const char* What)
{
  if (Port <= 0 || Port > 65535)
    return;
  BindWebAddress(Listener, BindAddress(Configured), Port, What);
  if (!UsesTunnelAddress(Configured))
    return;
  const std::string TunnelIPv6 = GetInterfaceIPv6Str(WebInterface);
  if (!TunnelIPv6.empty())
    BindWebAddress(Listener, TunnelIPv6, Port, What);
}

// Stops the connection threads before the modules they may be inside go:
// the lifetime manager frees this before every module registered earlier.
class TWebConnectionsStop
{
public:
  explicit TWebConnectionsStop(THTTPServerListenerThread& Listener) : FListener(Listener) {}
  ~TWebConnectionsStop() { FListener.Shutdown(true); }
  TWebConnectionsStop(const TWebConnectionsStop&) = delete;
  TWebConnectionsStop& operator=(const TWebConnectionsStop&) = delete;

private:
  THTTPServerListenerThread& FListener;
};

} // namespace

void InstallHTTPServerServices(TServiceSlots& Slots)
{
  InstallLocalServiceACLServices(Slots);
  // The trust of the appliance's own HTTPS requests (download tests,
  // reports): the system's CA store plus an optional bundle file beside the
  // executable.
  Slots.LoadCABundle = [](TServiceContext&)
  { return LoadHTTPSCABundleWithFile(ProgramDirectory() + std::string(HTTPSCABundleFileName)); };
  // The web sessions of the server's virtual host; the host and the modules
  // find the list through the service registry.
  Slots.CreateSessionList = [](TServiceContext& Context)
  { Context.Services.Provide(Context.Lifetime.Make<TSessionList>()); };
  // The web root in memory (read once, then frozen) unless caching is off;
  // the dynamic cache takes files made while the daemon runs.
  Slots.CreateFileCaches = [](TServiceContext& Context)
  {
    auto& Static = Context.Lifetime.Make<TStaticCachedHTTPFiles>();
    auto& Dynamic = Context.Lifetime.Make<TDynamicCachedHTTPFiles>();
    if (Context.Server.WebRootCaching())
      Static.AddDirectory(Context.Server.WebRoot(), "");
    Static.Freeze();
    Context.Services.Provide(Static);
    Context.Services.Provide(Dynamic);
  };
  // The listener with its default host, which serves every request.
  Slots.CreateHTTPListener = [](TServiceContext& Context)
  {
    THTTPAppServer& Server = Context.Server;
    auto& Listener =
        Context.Lifetime.Make<THTTPServerListenerThread>(nullptr, &SharedConnectionLimiter(Context));
    Listener.SetMaxConnectionThreads(Server.GetMaxConnectionThreads());
    THTTPVirtualHostSetup Setup;
    Setup.WebRoot = Server.WebRoot();
    Setup.ServeFromDisk = !Server.WebRootCaching();
    Setup.StaticFiles = Context.Services.Find<TStaticCachedHTTPFiles>();
    Setup.DynamicFiles = Context.Services.Find<TDynamicCachedHTTPFiles>();
    Setup.Sessions = Context.Services.Find<TSessionList>();
    // The web administration's own certificate once it has one with a key
    // (its settings may make it after the listener exists); until then the
    // device's own self-signed one (made at its first start), which a channel
    // handed over from the HTTPS port also expects.
    Setup.CertStorage = Server.HTTPSCertificateStorage();
    Setup.FallbackCertStorage = &TunnelCertStorage();
    Setup.SessionPool = Server.TLSSessionPool();
    Setup.RedirectToIndexFile = Server.GetRedirectToIndexFile();
    Listener.VirtualHosts().AddHost("", Setup);
    Context.Services.Provide(Listener);
  };
  // VPN channels that arrive on the web ports go on to the tunnels.
  Slots.RegisterRouterHTTPModules = [](TServiceContext& Context)
  {
    auto* Listener = Context.Services.Find<THTTPServerListenerThread>();
    auto* Environment = Context.Services.Find<THandshakeEnvironment>();
    if (!Listener || !Environment)
      return;
    Listener->VirtualHosts().RegisterModule(Context.Lifetime.Make<TChannelHandOverModule>(*Environment));
    Context.Lifetime.Make<TWebConnectionsStop>(*Listener);
  };
  // The server's own web modules; other bits go on to whoever filled the
  // slot before.
  Slots.CreateHTTPModule =
      [Previous = std::move(Slots.CreateHTTPModule)](TServiceContext& Context, uint16_t Bit)
  {
    auto* Listener = Context.Services.Find<THTTPServerListenerThread>();
    if (Bit == hmTestDownload && Listener)
      Listener->VirtualHosts().RegisterModule(Context.Lifetime.Make<THTTPServerModuleTestDownload>());
    else if (Previous)
      Previous(Context, Bit);
  };
  Slots.StartHTTPListener = [](TServiceContext& Context)
  {
    if (auto* Listener = Context.Services.Find<THTTPServerListenerThread>())
      Listener->Start();
  };
  // HTTP_Port and HTTPS_Port (-1: off); the HTTPS port speaks TLS wherever
  // it is, so that moving it never serves logins in clear.
  Slots.BindHTTPListener = [](TServiceContext& Context)
  {
    auto* Listener = Context.Services.Find<THTTPServerListenerThread>();
    if (!Listener)
      return;
    THTTPAppServer& Server = Context.Server;
    if (Server.GetHTTPS_Port() > 0 && Server.GetHTTPS_Port() <= 65535)
      Listener->SetPortKind(static_cast<uint16_t>(Server.GetHTTPS_Port()), pkHTTPS);
    BindWebPort(*Listener, Server.GetHTTP_BindIP(), Server.GetHTTP_Port(), "HTTP");
    BindWebPort(*Listener, Server.GetHTTPS_BindIP(), Server.GetHTTPS_Port(), "HTTPS");
  };
}

} // namespace corvalin
