#include "appliance/httpappserver.h"

#include "appliance/tickcount.h"
#include "config/configurator.h"
#include "foundation/dnsresolver.h"
#include "foundation/log.h"
#include "foundation/memorycertstorage.h"
#include "foundation/programpaths.h"
#include "foundation/sslserverenvironment.h"
#include "foundation/taskletmanager.h"
#include "foundation/tlssessionpool.h"

#include <atomic>

namespace corvalin
{

namespace
{

constinit TProcessWide<TDNSResolverThread> GDNSResolver;

// The tick job's target; holds nothing, so the job may outlive any server.
struct TTickCounter
{
  void Tick() { TickCount100ms.fetch_add(1, std::memory_order_relaxed); }
};
TTickCounter GTickCounter;

} // namespace

TProcessWide<TDNSResolverThread>& ProcessDNSResolver()
{
  return GDNSResolver;
}

TDNSResolverThread* GetDNSResolver()
{
  return GDNSResolver.Get();
}

const TPropertyTable& THTTPAppServer::ClassProperties()
{
  using C = THTTPAppServer;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TAppServer>("THTTPAppServer")
          // "ServiceSettings" (the integrated services) is published first once
          // they exist.
          .Add("Webpath", &C::GetWebpath, &C::SetWebpath)
          .Add("HTTP_BindIP", &C::GetHTTP_BindIP, &C::SetHTTP_BindIP)
          .Add("HTTPS_BindIP", &C::GetHTTPS_BindIP, &C::SetHTTPS_BindIP)
          .Add("HTTPS_Port", &C::GetHTTPS_Port, &C::SetHTTPS_Port)
          .Add("HTTP_Port", &C::GetHTTP_Port, &C::SetHTTP_Port)
          .Add("RedirectToIndexFile", &C::GetRedirectToIndexFile, &C::SetRedirectToIndexFile)
          .Add("MaxConnectionThreads", &C::GetMaxConnectionThreads, &C::SetMaxConnectionThreads,
               Shown("Maximum web connections",
                     "Web connections served at once; further ones are closed as they arrive.")
                   .Limits(MinConnectionThreads, MaxConnectionThreadsLimit)
                   .Expertise(ueExpert))
          .Build();
  return Table;
}

THTTPAppServer::THTTPAppServer(const std::string& Name, bool WithMetadata) : TAppServer(Name, WithMetadata)
{
  FCABundlePath = ProgramDirectory() + "ca-bundle.p7b";
  FCertificateStorage = &LifetimeManager().Make<TElMemoryCertStorage>();
  GetTaskletManager().AddTask(TaskletMethod<&TTickCounter::Tick>(&GTickCounter), 0, 100, 0);
}

THTTPAppServer::~THTTPAppServer()
{
  // The MIME type table of the HTTP server is released here once it exists.
}

template <typename T>
void THTTPAppServer::SetListenerSetting(T& Field, const T& Value, const char* What)
{
  if (Field == Value)
    return;
  Field = Value;
  if (State() == asServicesStarted)
    Log(lsNotice,
        std::string("The web server has already started. You need to restart the server to change the ") +
            What);
}

void THTTPAppServer::SetHTTPS_BindIP(const std::string& Value)
{
  SetListenerSetting(FHTTPS_BindIP, Value, "HTTPS Bind IP");
}
void THTTPAppServer::SetHTTPS_Port(int32_t Value)
{
  SetListenerSetting(FHTTPS_Port, Value, "HTTPS Port");
}
void THTTPAppServer::SetHTTP_BindIP(const std::string& Value)
{
  SetListenerSetting(FHTTP_BindIP, Value, "HTTP Bind IP");
}
void THTTPAppServer::SetHTTP_Port(int32_t Value)
{
  SetListenerSetting(FHTTP_Port, Value, "HTTP Port");
}

void THTTPAppServer::SetRedirectToIndexFile(bool Value)
{
  SetListenerSetting(FRedirectToIndexFile, Value, "RedirectToIndexFile option");
}

void THTTPAppServer::SetMaxConnectionThreads(int32_t Value)
{
  if (Value < MinConnectionThreads || Value > MaxConnectionThreadsLimit)
  {
    Log(lsError, "Maximum web connections " + std::to_string(Value) + " refused: it must be between " +
                     std::to_string(MinConnectionThreads) + " and " +
                     std::to_string(MaxConnectionThreadsLimit));
    return;
  }
  SetListenerSetting(FMaxConnectionThreads, Value, "maximum of web connections");
}

void THTTPAppServer::SetWebpath(const std::string& Value)
{
  if (Value == FWebpath)
    return;
  FWebpath = Value;
  if (State() == asServicesStarted)
  {
    Log(lsNotice,
        "The web server has already started. You need to restart the server to change the web root");
    return;
  }
  if (State() != asCreated)
  {
    Log(lsCritical, "Can not modify web root after the service has been started");
    return;
  }
  FWebRoot = Value;
}

void THTTPAppServer::SetWebRootCaching(bool Value)
{
  if (State() != asCreated)
  {
    Log(lsCritical, "Can not modify web root caching after the service has been started");
    return;
  }
  FWebRootCaching = Value;
}

std::unique_ptr<TConfigurator> THTTPAppServer::CreateConfigurator(TPersistent* Root)
{
  // The configuration editors' web configurator, which adds the page texts
  // of the HTML configurator, takes this place once it exists.
  return std::make_unique<TConfigurator>(Root);
}

void THTTPAppServer::ShutdownServices()
{
  // The SSH CLI local service's reference to the SSH CLI listener is cleared
  // here once both exist.
  TerminateManagedThreads();
  FCreatedModules = 0;
  // The resolver was asked to end with the other managed threads; nobody
  // may find it any more.
  FDNSResolverPublished.Reset();
}

void THTTPAppServer::DestroyServices()
{
  FDNSResolverPublished.Reset();
  TAppServer::DestroyServices();
}

void THTTPAppServer::ResetModules()
{
  // The web module objects and the HTTP listener reference are cleared here
  // once they exist.
  FDNSResolver = nullptr;
  FCreatedModules = 0;
}

void THTTPAppServer::CreateConfigModule()
{
  // The legacy configurator module, when the configurator is a web
  // configurator.
  CreateGuardedModule(hmConfig);
}

void THTTPAppServer::CreateAjaxWidgetsModule()
{
  CreateGuardedModule(hmAjaxWidgets);
}

void THTTPAppServer::CreateTestDownloadModule()
{
  CreateGuardedModule(hmTestDownload);
}

void THTTPAppServer::CreateRedirectModule()
{
  CreateGuardedModule(hmRedirect);
}

void THTTPAppServer::CreateWebsocketAdapter()
{
  // Registered as the websocket subprotocol "ajaxmessages": always when
  // every module is requested, else only when not created yet.
  if (!(FRequestedModules & hmAll) && Created(hmWebsocketAdapter))
    return;
  if (CreateHTTPModule(hmWebsocketAdapter))
    MarkCreated(hmWebsocketAdapter);
}

void THTTPAppServer::CreateGuardedModule(uint16_t Bit)
{
  if (!Created(Bit) && CreateHTTPModule(Bit))
    MarkCreated(Bit);
}

void THTTPAppServer::CreateDNSResolver()
{
  if (Created(hmDNSResolver))
    return;
  CreateDNSResolverThread();
  MarkCreated(hmDNSResolver);
}

void THTTPAppServer::CreateDNSResolverThread()
{
  auto Resolver = std::make_unique<TDNSResolverThread>("");
  Resolver->SetNameserver(FDNSServer);
  FDNSResolver = &LifetimeManager().Adopt(std::move(Resolver));
  FDNSResolverPublished.Publish(GDNSResolver, FDNSResolver);
}

void THTTPAppServer::ConfigureVirtualHost()
{
  // The server's virtual host (no host name, the web root, no caching when
  // web-root caching is off, the file caches, the session list, the HTTPS
  // certificate storage, the TLS session pool, RedirectToIndexFile) is added
  // to the HTTP listener here once the HTTP server exists.
}

bool THTTPAppServer::StartHTTPServices(uint16_t Mask, bool WithCallback)
{
  const bool Result = EnsureInitialised();
  if (State() != asCreated)
    return Result;
  FRequestedModules = Mask;
  Log(lsInformational, ServerName() + " starting up");

  if (HasHTTPServer())
  {
    Log(lsInformational, "Loading HTTPS CA certificates");
    if (!LoadCABundle())
      Log(lsCritical, "Failed to load CA Bundle");
  }

  FTLSSessionPool = &LifetimeManager().Make<TElSessionPool>();
  CreateSessionList();

  if (!FWebRoot.empty())
  {
    Log(lsInformational, "Using webspace root directory " + FWebRoot);
  }
  else
  {
    FWebRoot = ProgramDirectory() + "webspace/";
    Log(lsInformational, "Using default webspace root directory " + FWebRoot);
  }

  // The static one is preloaded from the web root with the mask "*" when
  // caching is on, then frozen.
  if (HasHTTPServer())
  {
    CreateFileCaches();
    Log(lsInformational, FWebRootCaching ? "Caching webspace" : "Webspace directory has caching disabled");
    Log(lsInformational, "Creating HTTP/HTTPS servers");
  }
  LoadTLSDHParameters();
  // On the DNS resolver, with AcceptListenerCallback when WithCallback is set.
  FWithListenerCallback = WithCallback;
  CreateHTTPListener();
  ConfigureVirtualHost();

  Log(lsInformational, "Creating HTTP/HTTPS server modules");
  const auto Requested = [&](uint16_t Bit) { return (Mask & (hmAll | Bit)) != 0; };
  if (Requested(hmConfig))
    CreateConfigModule();
  if (Requested(hmConfigTools))
    CreateConfigToolsModule();
  if (Requested(hmTestDownload))
    CreateTestDownloadModule();
  if (Requested(hmRedirect))
    CreateRedirectModule();
  if (Requested(hmAjaxConfig))
    CreateAjaxConfigModule();
  if (Requested(hmAjaxConfigTools) && Requested(hmAjaxConfig))
    CreateAjaxConfigToolsModule();
  if (Requested(hmAjaxWidgets) && Requested(hmAjaxConfig))
    CreateAjaxWidgetsModule();
  if (Requested(hmWebsocketAdapter))
    CreateWebsocketAdapter();
  if (Requested(hmDNSResolver))
    CreateDNSResolver();
  if (Requested(hmSSHCLI))
    CreateSSHCLIListener();

  SetState(asServicesStarted);
  return true;
}

void THTTPAppServer::StartListener()
{
  StartIfCreated();
  if (!HasHTTPServer())
    return;
  Log(lsInformational, "Starting HTTP/HTTPS servers");
  StartHTTPListener();
}

} // namespace corvalin
