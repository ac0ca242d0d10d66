#include "tunnels/remoteserialclaims.h"

#include "tunnels/customtunnel.h"

#include <algorithm>

namespace corvalin
{

uint64_t TRemoteSerialClaims::Claim(const std::string& Serial, const std::string& Current)
{
  if (FClaims.empty())
    FBefore = Current;
  const uint64_t Id = FNextId++;
  FClaims.push_back({Id, Serial});
  return Id;
}

void TRemoteSerialClaims::Keep(uint64_t Id)
{
  const auto Found =
      std::find_if(FClaims.begin(), FClaims.end(), [Id](const TClaim& C) { return C.Id == Id; });
  if (Found == FClaims.end())
    return;
  // The claims still under way give the tunnel back to this channel's peer.
  FBefore = std::move(Found->Serial);
  FClaims.erase(Found);
}

bool TRemoteSerialClaims::Withdraw(uint64_t Id, const std::string& Current, bool Held, std::string& Next)
{
  const auto Found =
      std::find_if(FClaims.begin(), FClaims.end(), [Id](const TClaim& C) { return C.Id == Id; });
  if (Found == FClaims.end())
    return false;
  const std::string Serial = std::move(Found->Serial);
  FClaims.erase(Found);
  // Another proof since, a connected peer or a disconnect that forgot the
  // peer each own what the tunnel carries now.
  if (Held || Current != Serial)
    return false;
  // The newest proof still under way holds the tunnel now, as if it had
  // come last; without one the tunnel goes back to where it was.
  Next = FClaims.empty() ? FBefore : FClaims.back().Serial;
  return Next != Current;
}

TRemoteSerialClaimRegistry& TRemoteSerialClaimRegistry::Shared()
{
  static TRemoteSerialClaimRegistry Registry;
  return Registry;
}

uint64_t TRemoteSerialClaimRegistry::Claim(TCustomTunnel& Tunnel, const std::string& Serial)
{
  std::lock_guard<std::mutex> Guard(FLock);
  const uint64_t Id = FTunnels[&Tunnel].Claim(Serial, Tunnel.GetRemoteSerial());
  Tunnel.SetRemoteSerial(Serial);
  return Id;
}

void TRemoteSerialClaimRegistry::Keep(TCustomTunnel& Tunnel, uint64_t Id)
{
  std::lock_guard<std::mutex> Guard(FLock);
  const auto Found = FTunnels.find(&Tunnel);
  if (Found == FTunnels.end())
    return;
  Found->second.Keep(Id);
  if (Found->second.Count() == 0)
    FTunnels.erase(Found);
}

void TRemoteSerialClaimRegistry::Withdraw(TCustomTunnel& Tunnel, uint64_t Id)
{
  std::lock_guard<std::mutex> Guard(FLock);
  const auto Found = FTunnels.find(&Tunnel);
  if (Found == FTunnels.end())
    return;
  std::string Next;
  const bool Held = Tunnel.GetReadConnected() || Tunnel.GetConnectedChannels() > 0;
  if (Found->second.Withdraw(Id, Tunnel.GetRemoteSerial(), Held, Next))
    Tunnel.SetRemoteSerial(Next);
  if (Found->second.Count() == 0)
    FTunnels.erase(Found);
}

bool TRemoteSerialClaimRegistry::Forget(TCustomTunnel& Tunnel)
{
  std::lock_guard<std::mutex> Guard(FLock);
  const auto Found = FTunnels.find(&Tunnel);
  if (Found != FTunnels.end())
  {
    Found->second.ForgetBefore();
    return false;
  }
  Tunnel.SetRemoteSerial(std::string());
  return true;
}

size_t TRemoteSerialClaimRegistry::TunnelCount()
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FTunnels.size();
}

} // namespace corvalin
