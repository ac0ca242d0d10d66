/*
 * Builds the table of virtual hosts and picks one for each connection. While the list is open,
 * AddBoundHost gives a new host the modules and subprotocols registered so far, and the two
 * Register methods pass new ones to the hosts already present, so the order of these calls does
 * not decide what a host gets. FHosts owns the hosts, while the name and address maps hold plain
 * pointers to them. Lookups take no lock, so all registration must be over before Freeze and the
 * first lookup from another thread.
 */
#include "httpserver/virtualhosts.h"

#include "foundation/httpheaderlines.h"
#include "foundation/log.h"
#include "foundation/memorycertstorage.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvalin
{

// Started tells an empty quoted item from no item at all. The list A.com,,"b c" gives "a.com" and
// "b c", while a pair of quotes with nothing between them gives an empty name, which is the
// default host's.
std::vector<std::string> SplitHostNames(std::string_view Names)
{
  std::vector<std::string> Result;
  std::string Item;
  bool Quoted = false;
  bool Started = false;
  for (const char C : LowerCaseASCII(Names))
  {
    if (C == '"')
    {
      Quoted = !Quoted;
      Started = true;
    }
    else if (!Quoted && (C == ',' || static_cast<unsigned char>(C) <= 32))
    {
      if (Started)
        Result.push_back(std::move(Item));
      Item.clear();
      Started = false;
    }
    else
    {
      Item.push_back(C);
      Started = true;
    }
  }
  if (Started)
    Result.push_back(std::move(Item));
  if (Result.empty())
    Result.emplace_back();
  return Result;
}

THTTPVirtualHost::THTTPVirtualHost(std::vector<std::string> Names, const THTTPVirtualHostSetup& Setup)
    : FNames(std::move(Names)), FSetup(Setup)
{
  if (FSetup.WebRoot.empty())
    return;
  // A failed open is logged but the host is still created, with an invalid descriptor.
  FWebRootDescriptor = TUniqueDescriptor(::open(FSetup.WebRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!FWebRootDescriptor.Valid())
    LogFmt(lsError, "[HTTP] Cannot open the web root ", FSetup.WebRoot, ": ", std::strerror(errno));
}

TElMemoryCertStorage* THTTPVirtualHost::PresentedCertStorage() const
{
  TElMemoryCertStorage* Own = FSetup.CertStorage;
  if (!FSetup.FallbackCertStorage)
    return Own;
  if (Own)
  {
    // The storage is examined anew on each call, so a certificate added later takes effect without
    // touching the host.
    const auto Certificates = Own->Snapshot();
    if (std::any_of(Certificates.begin(), Certificates.end(),
                    [](const TX509CertificateRef& Certificate) { return Certificate->HasPrivateKey(); }))
      return Own;
  }
  return FSetup.FallbackCertStorage;
}

bool THTTPVirtualHosts::AddHost(std::string_view Names, const THTTPVirtualHostSetup& Setup)
{
  return AddBoundHost(0, Names, Setup);
}

bool THTTPVirtualHosts::AddBoundHost(uint32_t LocalAddress, std::string_view Names,
                                     const THTTPVirtualHostSetup& Setup)
{
  if (Frozen())
    return false;
  auto Host = std::make_unique<THTTPVirtualHost>(SplitHostNames(Names), Setup);
  for (THTTPServerModule* Module : FModules)
    Host->Modules().RegisterModule(*Module);
  for (const auto& [Name, Handler] : FCallbacks)
    Host->WebsocketSubprotocols().Register(Name, Handler);
  // emplace leaves an existing key alone, which is how the first host to claim a name keeps it;
  // the same holds for addresses below.
  for (const std::string& Name : Host->Names())
    FNames.emplace(Name, Host.get());
  if (LocalAddress != 0)
    FAddresses.emplace(LocalAddress, Host.get());
  FHosts.push_back(std::move(Host));
  return true;
}

bool THTTPVirtualHosts::RegisterModule(THTTPServerModule& Module)
{
  if (Frozen())
    return false;
  for (auto& Host : FHosts)
    Host->Modules().RegisterModule(Module);
  FModules.push_back(&Module);
  return true;
}

bool THTTPVirtualHosts::RegisterWebsocketSubprotocol(const std::string& Name, TWebsocketAcceptHandler Handler)
{
  if (Frozen())
    return false;
  for (auto& Host : FHosts)
    Host->WebsocketSubprotocols().Register(Name, Handler);
  FCallbacks.emplace_back(Name, std::move(Handler));
  return true;
}

THTTPVirtualHost* THTTPVirtualHosts::FindHost(std::string_view Name) const
{
  const std::string Lower = LowerCaseASCII(Name);
  if (const auto Found = FNames.find(Lower); Found != FNames.end())
    return Found->second;
  const size_t Dot = Lower.find('.');
  // "a.example.com" looks for "*.example.com", but "example.com" looks for "*.com" and so is not
  // covered by "*.example.com".
  const std::string Wildcard = "*." + (Dot == std::string::npos ? Lower : Lower.substr(Dot + 1));
  if (const auto Found = FNames.find(Wildcard); Found != FNames.end())
    return Found->second;
  return nullptr;
}

THTTPVirtualHost* THTTPVirtualHosts::FindHostByListener(uint32_t LocalAddress) const
{
  const auto Found = FAddresses.find(LocalAddress);
  return Found == FAddresses.end() ? nullptr : Found->second;
}

THTTPVirtualHost* THTTPVirtualHosts::ChooseHost(std::string_view Name, uint32_t LocalAddress) const
{
  const std::string_view Bare = Name.substr(0, Name.find(':'));
  // An empty name would find the default host at once, so it is skipped here to let the local
  // address decide first.
  if (!Bare.empty())
    if (THTTPVirtualHost* Host = FindHost(Bare))
      return Host;
  if (THTTPVirtualHost* Host = FindHostByListener(LocalAddress))
    return Host;
  return FindHost(std::string_view());
}

} // namespace corvalin
