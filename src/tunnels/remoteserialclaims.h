// Which unfinished handshakes have proven a tunnel's password, and with
// which serial. A proof records its peer's serial on the tunnel, since the
// serial says which node (or which client) holds it; a handshake that ends
// or moves on without a channel takes its record back, so that the serial
// left is that of a handshake still under way, else the one the tunnel had
// before any of them. A serial that came with a channel (Keep) stays.
//
// TRemoteSerialClaims is one tunnel's record and not locked;
// TRemoteSerialClaimRegistry keeps the records of the tunnels with claims
// under way and reads and writes their serials under one lock. Bounded by
// the handshakes running at once, each of which ends its claim (Keep or
// Withdraw); a tunnel's record goes with its last claim.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TRemoteSerialClaims
{
public:
  // A proof with Serial; Current is the tunnel's serial before it. The
  // claim's id, never 0.
  uint64_t Claim(const std::string& Serial, const std::string& Current);
  // The claim's handshake handed its channel to the data plane: the serial
  // is the channel's now, and the one the other claims give back.
  void Keep(uint64_t Id);
  // The claim's handshake goes without a channel. True, with Next, when the
  // tunnel's serial (Current) is to change: it is still this claim's, and
  // Held (a channel or the tunnel is connected) does not make it the
  // connected peer's.
  bool Withdraw(uint64_t Id, const std::string& Current, bool Held, std::string& Next);
  // The peer the tunnel had before the claims under way is gone: withdrawn
  // claims give back an empty serial.
  void ForgetBefore() { FBefore.clear(); }
  size_t Count() const { return FClaims.size(); }

private:
  struct TClaim
  {
    uint64_t Id;
    std::string Serial;
  };
  std::vector<TClaim> FClaims;
  // The serial before the first of the claims under way.
  std::string FBefore;
  uint64_t FNextId = 1;
};

class TCustomTunnel;

class TRemoteSerialClaimRegistry
{
public:
  // The process's registry: every handshake thread's claims.
  static TRemoteSerialClaimRegistry& Shared();

  // Records Serial on Tunnel; the claim's id.
  uint64_t Claim(TCustomTunnel& Tunnel, const std::string& Serial);
  void Keep(TCustomTunnel& Tunnel, uint64_t Id);
  // Puts back what the tunnel carried as TRemoteSerialClaims::Withdraw
  // says; a connected tunnel or one with connected channels keeps its serial.
  void Withdraw(TCustomTunnel& Tunnel, uint64_t Id);
  // The tunnel's peer went without ever counting as connected (so no
  // disconnect forgets it): its serial is cleared, unless a handshake under
  // way has recorded its own since, which then gives back an empty one.
  // True when the serial was cleared.
  bool Forget(TCustomTunnel& Tunnel);
  size_t TunnelCount();

private:
  std::mutex FLock;
  std::unordered_map<const TCustomTunnel*, TRemoteSerialClaims> FTunnels;
};

} // namespace corvalin
