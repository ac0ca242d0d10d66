// The process's map from the port pair of each bulk connection's local
// socket on tun1 to the connection, so that a packet the kernel writes into
// tun1 finds its connection. Two key kinds share one table, both built from
// network-order ports: the connection key (port B << 16) | port A for every
// connection, and the listener key port A alone while a receiver's listening
// socket exists. Routing core thread only.
//
// Port A is drawn free of every live connection, not only of the listener
// keys: a receiver's listening socket on A:port A cannot exist beside
// another connection's socket bound to the same port, and among a burst of
// parallel handshakes two draws of one port are common.
#pragma once

#include "foundation/hashdictionaries.h"
#include "foundation/randomgenerator.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

class TCustomBulkConnection;

// A tunnel takes a new bulk connection only while the directory holds at
// most this many keys.
inline constexpr uint32_t BulkBondingKeyLimit = 8128;
// The directory serves every tunnel: a peer that floods its tunnel with
// SYNs must not take the keys the other tunnels need for their splits. Each
// tunnel may hold its share, the limit divided among the tunnels that use
// the directory (at most this many ways, so that a share stays large enough
// for a busy site).
inline constexpr uint32_t BulkBondingShareWays = 4;
// Local ports are drawn from [1024, 65535).
inline constexpr uint32_t BulkBondingPortLow = 1024;
inline constexpr uint32_t BulkBondingPortHigh = 65535;

class TBulkBondingLocalSocketsDirectory
{
public:
  // One tunnel's keys; it joins the directory for as long as it may file
  // keys, and every key filed for it is counted here.
  struct TTunnelShare
  {
    uint32_t Keys = 0;
  };

  explicit TBulkBondingLocalSocketsDirectory(const TRandomSource& Random = TRandomSource::Real());

  void JoinTunnel() { ++FTunnels; }
  void LeaveTunnel()
  {
    if (FTunnels != 0)
      --FTunnels;
  }
  uint32_t TunnelCount() const { return FTunnels; }
  // The most keys one tunnel may hold now. A tunnel that holds more since
  // another joined keeps them and takes no new ones until it is below.
  uint32_t ShareLimit() const;

  static int32_t ConnectionKey(uint16_t PortA, uint16_t PortB)
  {
    return int32_t((uint32_t(PortB) << 16) | PortA);
  }
  static int32_t ListenerKey(uint16_t PortA) { return int32_t(PortA); }

  // The connection filed under (DestinationPort << 16) | SourcePort: a
  // packet from port A to port B is the local socket's own; one from B to A
  // is not, and neither is a listener key (its upper half is 0).
  TCustomBulkConnection* FindSocket(uint16_t SourcePort, uint16_t DestinationPort) const;
  // Draws port A and port B (network order) until port A is used by no
  // other connection (nor a listener key) and files the connection key. False,
  // filing nothing, when the table is past the limit or no free pair came
  // within a bounded number of draws.
  // Share (when given) counts the key and must have room for it.
  bool RegisterConnection(TCustomBulkConnection* Connection, uint16_t& PortA, uint16_t& PortB,
                          TTunnelShare* Share = nullptr);
  void UnregisterConnection(uint16_t PortA, uint16_t PortB, TTunnelShare* Share = nullptr);
  bool RegisterListener(TCustomBulkConnection* Connection, uint16_t PortA, TTunnelShare* Share = nullptr);
  // Removes the listener key only where it maps to Connection.
  void UnregisterListener(TCustomBulkConnection* Connection, uint16_t PortA, TTunnelShare* Share = nullptr);
  uint32_t KeyCount() const { return FKeys.Count(); }
  bool HasRoomForConnection(const TTunnelShare* Share = nullptr) const
  {
    return KeyCount() <= BulkBondingKeyLimit && (Share == nullptr || Share->Keys <= ShareLimit());
  }

private:
  uint16_t DrawPort() const;

  const TRandomSource& FRandom;
  TIntegerDictionary FKeys;
  uint32_t FTunnels = 0;
  // Connections per port A (network order), made once: the draws look here
  // without a table walk.
  std::vector<uint16_t> FPortAUsers;
};

} // namespace corvalin
