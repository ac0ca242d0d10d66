// The web side of the application server: the settings of the HTTP and HTTPS
// listeners, the web root, and the web modules that the start of the HTTP
// services creates by a bit mask. The listener, the file caches, the session
// list and the modules themselves belong to the HTTP server, the web user
// interface and the configuration editors, which plug in here as they come.
#pragma once

#include "appliance/appserver.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TDNSResolverThread;
class TElMemoryCertStorage;
class TElSessionPool;

// Bits of the requested-module mask and of the created-module flags.
enum THTTPModuleBits : uint16_t
{
  hmAll = 0x001,
  hmConfig = 0x002,
  hmConfigTools = 0x004,
  hmAjaxConfig = 0x008,
  hmAjaxConfigTools = 0x010,
  hmAjaxWidgets = 0x020,
  hmTestDownload = 0x040,
  hmRedirect = 0x080,
  hmSSHCLI = 0x100,
  hmWebsocketAdapter = 0x200,
  hmDNSResolver = 0x400,
};

class THTTPAppServer : public TAppServer
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Also creates the HTTPS certificate storage and starts the tick of
  // TickCount100ms.
  THTTPAppServer(const std::string& Name, bool WithMetadata);
  ~THTTPAppServer() override;

  void ShutdownServices() override;
  void DestroyServices() override;
  std::unique_ptr<TConfigurator> CreateConfigurator(TPersistent* Root) override;

  // Clears every module and listener reference and the created-module flags.
  virtual void ResetModules();
  // The module creators, called by StartHTTPServices in this order for the
  // bits of the requested mask.
  virtual void CreateConfigModule();
  virtual void CreateConfigToolsModule() {}
  virtual void CreateAjaxConfigModule() {}
  virtual void CreateAjaxConfigToolsModule() {}
  virtual void CreateAjaxWidgetsModule();
  virtual void CreateTestDownloadModule();
  virtual void CreateRedirectModule();
  virtual void CreateSSHCLIListener() {}
  virtual void CreateWebsocketAdapter();
  virtual void CreateDNSResolver();
  virtual void ConfigureVirtualHost();
  virtual bool StartServices(uint16_t Mask, bool WithCallback)
  {
    return StartHTTPServices(Mask, WithCallback);
  }
  virtual bool AcceptListenerCallback() { return false; }

  // The HTTP server's own steps, run by StartHTTPServices and StartListener;
  // nothing of them (and no line about them) while the server has none.
  virtual bool HasHTTPServer() const { return false; }
  virtual bool LoadCABundle() { return true; }
  virtual void CreateSessionList() {}
  virtual void CreateFileCaches() {}
  virtual void CreateHTTPListener() {}
  virtual void StartHTTPListener() {}
  // The web module of one THTTPModuleBits bit; false when there is none to
  // create.
  virtual bool CreateHTTPModule(uint16_t /*Bit*/) { return false; }

  bool StartHTTPServices(uint16_t Mask, bool WithCallback);
  void StartListener();

  // Published settings; in state 1 a change only takes effect after a restart.
  const std::string& GetWebpath() const { return FWebpath; }
  void SetWebpath(const std::string& Value);
  const std::string& GetHTTP_BindIP() const { return FHTTP_BindIP; }
  void SetHTTP_BindIP(const std::string& Value);
  const std::string& GetHTTPS_BindIP() const { return FHTTPS_BindIP; }
  void SetHTTPS_BindIP(const std::string& Value);
  int32_t GetHTTP_Port() const { return FHTTP_Port; }
  void SetHTTP_Port(int32_t Value);
  int32_t GetHTTPS_Port() const { return FHTTPS_Port; }
  void SetHTTPS_Port(int32_t Value);
  bool GetRedirectToIndexFile() const { return FRedirectToIndexFile; }
  void SetRedirectToIndexFile(bool Value);
  // The most web connections served at once (one thread each); more are
  // closed at accept. Outside the bounds the old value stays, with an error
  // line.
  static constexpr int32_t DefaultMaxConnectionThreads = 1024;
  static constexpr int32_t MinConnectionThreads = 16;
  static constexpr int32_t MaxConnectionThreadsLimit = 16384;
  int32_t GetMaxConnectionThreads() const { return FMaxConnectionThreads; }
  void SetMaxConnectionThreads(int32_t Value);

  // Only in state 0.
  void SetWebRootCaching(bool Value);
  bool WebRootCaching() const { return FWebRootCaching; }
  // The web root the HTTP services use.
  const std::string& WebRoot() const { return FWebRoot; }

  TElMemoryCertStorage* HTTPSCertificateStorage() const { return FCertificateStorage; }
  TElSessionPool* TLSSessionPool() const { return FTLSSessionPool; }
  TDNSResolverThread* DNSResolver() const { return FDNSResolver; }
  const std::string& DNSServer() const { return FDNSServer; }
  const std::string& CABundlePath() const { return FCABundlePath; }
  uint16_t RequestedModules() const { return FRequestedModules; }
  uint16_t CreatedModules() const { return FCreatedModules; }
  // Whether the HTTP listener takes AcceptListenerCallback (StartHTTPServices).
  bool WithListenerCallback() const { return FWithListenerCallback; }

protected:
  // For the router's own module creators.
  void MarkCreated(uint16_t Bit) { FCreatedModules |= Bit; }
  bool Created(uint16_t Bit) const { return (FCreatedModules & Bit) != 0; }
  void SetDNSServer(const std::string& Server) { FDNSServer = Server; }
  // CreateHTTPModule(Bit) unless Bit is marked created; marks it when a
  // module was created.
  void CreateGuardedModule(uint16_t Bit);
  // Creates the resolver with the DNS server text as its nameserver,
  // registered with the lifetime manager; it becomes the process-wide one.
  void CreateDNSResolverThread();

private:
  // Stores Value into Field when it differs; in state 1 logs that a restart
  // is needed for What.
  template <typename T>
  void SetListenerSetting(T& Field, const T& Value, const char* What);

  // The HTTP listener thread, the static and dynamic file caches and
  // ServiceSettings (the integrated services) are held here once the HTTP
  // server and the integrated services exist.
  TElMemoryCertStorage* FCertificateStorage = nullptr; // the lifetime manager's
  TElSessionPool* FTLSSessionPool = nullptr;           // the lifetime manager's
  // The session list and the SSH CLI listener thread follow here.
  TDNSResolverThread* FDNSResolver = nullptr; // the lifetime manager's
  TPublishGuard<TDNSResolverThread> FDNSResolverPublished;
  std::string FWebpath;
  std::string FWebRoot;
  std::string FHTTP_BindIP = "0.0.0.0";
  std::string FHTTPS_BindIP = "0.0.0.0";
  std::string FCABundlePath;
  // The AJAX configuration processor, message handler and websocket message
  // adapter follow here.
  std::string FDNSServer = "8.8.8.8";
  // The web module objects follow here.
  int32_t FHTTPS_Port = 443;
  int32_t FHTTP_Port = 80;
  int32_t FMaxConnectionThreads = DefaultMaxConnectionThreads;
  uint16_t FRequestedModules = 0;
  uint16_t FCreatedModules = 0;
  bool FRedirectToIndexFile = true;
  bool FWebRootCaching = true;
  bool FWithListenerCallback = false;
};

// The process-wide resolver, none before the start-up created it and once
// the services are shut down.
TProcessWide<TDNSResolverThread>& ProcessDNSResolver();
TDNSResolverThread* GetDNSResolver();

} // namespace corvalin
