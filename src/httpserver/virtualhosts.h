// The virtual hosts of the web server. A host bundles what a request needs
// besides its connection: names, web root (and a descriptor of it, through
// which every file read from disk is opened), file caches, session list, TLS
// objects, module table and websocket subprotocols. The connection thread
// picks a host by the TLS server name or the Host field, then by the local
// address the connection arrived on, then takes the default host (empty
// name).
//
// Modules and subprotocols are registered once with the list, which passes
// them to every host it has and every host added later. The listener freezes
// the list when it starts; from then on nothing changes and every connection
// thread reads it without a lock.
#pragma once

#include "foundation/uniquedescriptor.h"
#include "httpserver/httpservermodules.h"
#include "httpserver/websocketsubprotocols.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TDynamicCachedHTTPFiles;
class TElMemoryCertStorage;
class TElSessionPool;
class THTTPServerModule;
class TSessionList;
class TStaticCachedHTTPFiles;

// What a host is made of besides its names; none of the pointers is owned.
struct THTTPVirtualHostSetup
{
  std::string WebRoot;
  bool ServeFromDisk = false;
  TStaticCachedHTTPFiles* StaticFiles = nullptr;
  TDynamicCachedHTTPFiles* DynamicFiles = nullptr;
  TSessionList* Sessions = nullptr;
  TElMemoryCertStorage* CertStorage = nullptr;
  // Presented while CertStorage holds no certificate with its private key
  // (a certificate the settings make later is presented from then on).
  TElMemoryCertStorage* FallbackCertStorage = nullptr;
  TElSessionPool* SessionPool = nullptr;
  bool RedirectToIndexFile = false;
};

class THTTPVirtualHost
{
public:
  THTTPVirtualHost(std::vector<std::string> Names, const THTTPVirtualHostSetup& Setup);
  THTTPVirtualHost(const THTTPVirtualHost&) = delete;
  THTTPVirtualHost& operator=(const THTTPVirtualHost&) = delete;

  // The first name, or empty.
  std::string GetHostName() const { return FNames.empty() ? std::string() : FNames.front(); }
  const std::vector<std::string>& Names() const { return FNames; }
  const std::string& WebRoot() const { return FSetup.WebRoot; }
  // The web root opened as a directory; -1 when it could not be opened (the
  // host then reads nothing from disk).
  int WebRootDescriptor() const { return FWebRootDescriptor.Get(); }
  bool ServeFromDisk() const { return FSetup.ServeFromDisk; }
  bool RedirectToIndexFile() const { return FSetup.RedirectToIndexFile; }
  TStaticCachedHTTPFiles* StaticFiles() const { return FSetup.StaticFiles; }
  TDynamicCachedHTTPFiles* DynamicFiles() const { return FSetup.DynamicFiles; }
  TSessionList* Sessions() const { return FSetup.Sessions; }
  TElMemoryCertStorage* CertStorage() const { return FSetup.CertStorage; }
  // What a TLS handshake of this host presents now: CertStorage once it has
  // a certificate with its key, else the fallback.
  TElMemoryCertStorage* PresentedCertStorage() const;
  TElSessionPool* SessionPool() const { return FSetup.SessionPool; }
  THTTPServerModules& Modules() { return FModules; }
  const THTTPServerModules& Modules() const { return FModules; }
  THTTPServerWebsocketSubprotocols& WebsocketSubprotocols() { return FSubprotocols; }
  const THTTPServerWebsocketSubprotocols& WebsocketSubprotocols() const { return FSubprotocols; }

private:
  std::vector<std::string> FNames;
  THTTPVirtualHostSetup FSetup;
  TUniqueDescriptor FWebRootDescriptor;
  THTTPServerModules FModules;
  THTTPServerWebsocketSubprotocols FSubprotocols;
};

class THTTPVirtualHosts
{
public:
  THTTPVirtualHosts() = default;
  THTTPVirtualHosts(const THTTPVirtualHosts&) = delete;
  THTTPVirtualHosts& operator=(const THTTPVirtualHosts&) = delete;

  // Names: a list separated by commas or blanks (double quotes group an
  // item), lower-cased; none makes the default host. A name or address
  // another host claimed first stays with that host. False once frozen.
  bool AddHost(std::string_view Names, const THTTPVirtualHostSetup& Setup);
  // Also bound to a local IPv4 address (host byte order; 0 binds nothing).
  bool AddBoundHost(uint32_t LocalAddress, std::string_view Names, const THTTPVirtualHostSetup& Setup);
  // In every host and every host added later; false once frozen. The list
  // does not own the module.
  bool RegisterModule(THTTPServerModule& Module);
  bool RegisterWebsocketSubprotocol(const std::string& Name, TWebsocketAcceptHandler Handler);
  void Freeze() { FFrozen.store(true, std::memory_order_release); }
  bool Frozen() const { return FFrozen.load(std::memory_order_acquire); }

  // The exact name in lower case, else the one-level wildcard "*." + the
  // name after its first dot.
  THTTPVirtualHost* FindHost(std::string_view Name) const;
  THTTPVirtualHost* FindHostByListener(uint32_t LocalAddress) const;
  // The host a connection is served by: by Name (cut at its first ":"),
  // then by the local address, then the default host. nullptr when there
  // is none of them.
  THTTPVirtualHost* ChooseHost(std::string_view Name, uint32_t LocalAddress) const;

  size_t Count() const { return FHosts.size(); }

private:
  std::vector<std::unique_ptr<THTTPVirtualHost>> FHosts;
  std::map<std::string, THTTPVirtualHost*, std::less<>> FNames;
  std::map<uint32_t, THTTPVirtualHost*> FAddresses;
  std::vector<THTTPServerModule*> FModules;
  std::vector<std::pair<std::string, TWebsocketAcceptHandler>> FCallbacks;
  std::atomic<bool> FFrozen{false};
};

// The host name list's items: separated by commas and characters up to
// blank, double quotes grouping an item; lower-cased. At least one item
// (empty for an empty list).
std::vector<std::string> SplitHostNames(std::string_view Names);

} // namespace corvalin
