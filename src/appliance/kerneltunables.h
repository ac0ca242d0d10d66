// The kernel's network stack tuned for many tunnels: socket buffers, TCP
// memory and timers, fragment reassembly memory. Written once at start-up
// through the host actions (foundation/hostactions.h), so that tests see what
// would be written without touching the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

struct TKernelTunable
{
  std::string Path;
  std::string Value;

  friend bool operator==(const TKernelTunable&, const TKernelTunable&) = default;
};

// The tunables in the order they are written, for MemoryMiB of installed
// memory and socket buffers of SocketBufferSize bytes.
std::vector<TKernelTunable> NetworkTunables(int64_t MemoryMiB, int32_t SocketBufferSize);

// Writes every tunable of NetworkTunables; write errors are ignored.
void WriteNetworkTunables(int64_t MemoryMiB, int32_t SocketBufferSize);

} // namespace corvalin
