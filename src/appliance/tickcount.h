// The process-wide coarse clock: one tick every 100 ms, advanced by a job of
// the tasklet scheduler from the moment the application server exists. The
// tunnels, the routing core and the web side stamp times and measure
// time-outs in it.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvalin
{

// Only the tick job writes it; readers may see a tick late, never a torn one.
inline std::atomic<uint32_t> TickCount100ms{0};

} // namespace corvalin
