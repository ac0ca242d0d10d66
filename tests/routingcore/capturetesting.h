// Helpers of the packet capture tests.
#pragma once

#include "routingcore/packetcapturer.h"

#include <atomic>
#include <memory>
#include <thread>

namespace corvalin::test
{

// Ends the listener on a thread of its own while this thread plays the
// routing core's ticks, as the listener's end waits for one.
inline void EndCaptureOnItsThread(TPacketCapturer& Capturer, std::unique_ptr<TCaptureListener>& Listener)
{
  std::atomic<bool> done{false};
  std::thread tool(
      [&]
      {
        Listener.reset();
        done = true;
      });
  while (!done)
  {
    Capturer.Maintain();
    std::this_thread::yield();
  }
  tool.join();
}

} // namespace corvalin::test
