/*
 * Computes a list of /proc/sys/net paths and value texts from the installed memory and the socket
 * buffer size, then hands the entries one by one to the host actions. Computing is kept apart from
 * writing, so the list can be inspected without side effects.
 */
#include "appliance/kerneltunables.h"

#include "foundation/hostactions.h"

#include <algorithm>
#include <bit>

namespace corvalin
{

namespace
{

// Rounds up and keeps a value that is a power of two already: 262144 stays, 262145 becomes 524288.
// Value must not be negative, as the cast would make a huge unsigned number of it.
int64_t PowerOfTwoAtLeast(int64_t Value)
{
  return static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(Value)));
}

std::string Triple(int64_t A, int64_t B, int64_t C)
{
  return std::to_string(A) + " " + std::to_string(B) + " " + std::to_string(C);
}

} // namespace

std::vector<TKernelTunable> NetworkTunables(int64_t MemoryMiB, int32_t SocketBufferSize)
{
  const int64_t S = SocketBufferSize;
  // 2097152 is a power of two below 16777216, so the maximum is 16 MiB whatever the arguments are.
  const int64_t MaxBuffer = std::max<int64_t>(16777216, PowerOfTwoAtLeast(2097152));
  const int64_t DefaultBuffer = std::max(S, PowerOfTwoAtLeast(262144));
  // S acts as a floor for minimum, default and maximum alike: 524288 gives "524288 524288
  // 16777216".
  const std::string TcpBuffers =
      Triple(std::max<int64_t>(S, 65536), std::max<int64_t>(S, 262144), std::max<int64_t>(S, 16777216));
  const std::string Net = "/proc/sys/net/";
  // The kernel counts tcp_mem in pages, not bytes. With 4 KiB pages the three factors are an
  // eighth, a quarter and half of the memory: 1024 MiB gives 32768, 65536 and 131072 pages, or
  // 128, 256 and 512 MiB. The route/flush entries at the end are triggers rather than stored
  // settings.
  return {
      {Net + "core/rmem_max", std::to_string(MaxBuffer)},
      {Net + "core/wmem_max", std::to_string(MaxBuffer)},
      {Net + "core/rmem_default", std::to_string(DefaultBuffer)},
      {Net + "core/wmem_default", std::to_string(DefaultBuffer)},
      {Net + "ipv4/tcp_mem", Triple(MemoryMiB * 32, MemoryMiB * 64, MemoryMiB * 128)},
      {Net + "ipv4/tcp_rmem", TcpBuffers},
      {Net + "ipv4/tcp_wmem", TcpBuffers},
      {Net + "ipv4/tcp_notsent_lowat", std::to_string(std::max<int64_t>(S, 262144))},
      {Net + "core/somaxconn", "32768"},
      {Net + "core/netdev_max_backlog", "16384"},
      {Net + "core/optmem_max", "65535"},
      {Net + "ipv4/tcp_max_tw_buckets", "1440000"},
      {Net + "ipv4/tcp_tw_reuse", "1"},
      {Net + "ipv4/tcp_max_orphans", "2048"},
      {Net + "ipv4/ipfrag_low_thresh", "196608"},
      {Net + "ipv6/ip6frag_low_thresh", "196608"},
      {Net + "ipv4/ipfrag_high_thresh", "262144"},
      {Net + "ipv6/ip6frag_high_thresh", "262144"},
      {Net + "ipv4/tcp_no_metrics_save", "1"},
      {Net + "ipv4/tcp_slow_start_after_idle", "0"},
      {Net + "ipv4/tcp_fin_timeout", "5"},
      {Net + "ipv4/tcp_keepalive_time", "300"},
      {Net + "ipv4/tcp_keepalive_probes", "5"},
      {Net + "ipv4/tcp_keepalive_intvl", "15"},
      {Net + "ipv4/route/flush", "1"},
      {Net + "ipv6/route/flush", "1"},
  };
}

void WriteNetworkTunables(int64_t MemoryMiB, int32_t SocketBufferSize)
{
  THostActions& Do = HostActions();
  for (const TKernelTunable& Tunable : NetworkTunables(MemoryMiB, SocketBufferSize))
    Do.WriteProcFile(Tunable.Path, Tunable.Value);
}

} // namespace corvalin
