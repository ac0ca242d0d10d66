// Open connections counted per peer address and kind of service, so that no
// single address can take all of the web server's, the channel listener's or
// the SSH server's connections. One instance serves the whole process; the
// listeners ask it before they start a thread for an accepted connection and
// give the slot back when that connection ends (TConnectionSlot does both).
//
// A peer may hold one connection more than its kind's limit (the check is
// "already above the limit"), so the web kind admits 26 from one address.
// IPv6 peers are counted per /64: one host usually holds a whole /64, and
// counting single addresses would let it walk around the limit.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"
#include "foundation/processwide.h"

#include <cstdint>
#include <unordered_map>

struct sockaddr;

namespace corvalin
{

enum TConnectionKind : int32_t
{
  ckWeb = 0, // HTTP and HTTPS
  ckVPN = 1, // channel listener and its handshakes
  ckSSH = 2, // SSH command line
  ckKindCount = 5
};

class TConnectionLimiter
{
public:
  static constexpr int32_t DefaultGlobalLimit = 262144;

  TConnectionLimiter();
  TConnectionLimiter(const TConnectionLimiter&) = delete;
  TConnectionLimiter& operator=(const TConnectionLimiter&) = delete;

  // Takes a slot for the peer, or refuses when the peer already holds more
  // than its kind allows or the process more than the global limit.
  bool AllowConnection(const TIPv4orV6Address& Peer, int32_t Kind);
  // Gives back a slot taken by AllowConnection; an address without one
  // changes nothing.
  void ReleaseConnection(const TIPv4orV6Address& Peer, int32_t Kind);
  // IPv4 as the listeners accept it (network order).
  bool AllowConnection(uint32_t PeerIPv4, int32_t Kind);
  void ReleaseConnection(uint32_t PeerIPv4, int32_t Kind);

  void SetKindLimit(int32_t Kind, int32_t Limit);
  int32_t KindLimit(int32_t Kind) const;
  void SetGlobalLimit(int32_t Limit);
  int32_t Total() const;
  int32_t Count(const TIPv4orV6Address& Peer, int32_t Kind) const;

private:
  static uint64_t PeerKey(const TIPv4orV6Address& Peer);
  static bool ValidKind(int32_t Kind) { return Kind >= 0 && Kind < ckKindCount; }

  mutable TFixedCriticalSection FLock;
  // Entries go when their count reaches 0, so the table holds only peers with
  // open connections and cannot be grown by addresses that came and went.
  std::unordered_map<uint64_t, int32_t> FCounts[ckKindCount];
  int32_t FTotal = 0;
  int32_t FGlobalLimit = DefaultGlobalLimit;
  int32_t FKindLimits[ckKindCount];
};

// The process's limiter; the application server publishes it for its life.
TProcessWide<TConnectionLimiter>& ProcessConnectionLimiter();

// One admitted connection: released exactly once, when the slot ends.
class TConnectionSlot
{
public:
  TConnectionSlot() = default;
  // Asks Limiter; Admitted() says whether a slot was taken.
  TConnectionSlot(TConnectionLimiter& Limiter, const TIPv4orV6Address& Peer, int32_t Kind);
  // A slot the caller took already with AllowConnection: the object gives it
  // back from now on.
  static TConnectionSlot Held(TConnectionLimiter& Limiter, const TIPv4orV6Address& Peer, int32_t Kind);
  TConnectionSlot(TConnectionSlot&& Other) noexcept;
  TConnectionSlot& operator=(TConnectionSlot&& Other) noexcept;
  TConnectionSlot(const TConnectionSlot&) = delete;
  TConnectionSlot& operator=(const TConnectionSlot&) = delete;
  ~TConnectionSlot() { Release(); }

  bool Admitted() const { return FLimiter != nullptr; }
  void Release();

private:
  TConnectionLimiter* FLimiter = nullptr;
  TIPv4orV6Address FPeer{};
  int32_t FKind = 0;
};

} // namespace corvalin
