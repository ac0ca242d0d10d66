// The door of the web tools to the routing core's packet capture. The tools
// run on connection threads and exist before the routing core thread does
// (the web modules are made first) and may outlive it at the stop; this
// object lives as long as they do, and the routing core's capturer is
// reachable through it only while the link that the routing core's services
// keep beside the thread is in place.
//
// A listener once made holds what it needs of the capturer (the shared
// exchange), so it may outlive the link; only its making needs the lock.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/monotonicclock.h"
#include "routingcore/packetcapturer.h"

#include <cstdint>
#include <memory>

namespace corvalin
{

class TCaptureAccess
{
public:
  explicit TCaptureAccess(int32_t LANTargetID) : FLANTargetID(LANTargetID) {}
  TCaptureAccess(const TCaptureAccess&) = delete;
  TCaptureAccess& operator=(const TCaptureAccess&) = delete;

  int32_t LANTargetID() const { return FLANTargetID; }
  // Any thread: a listener of the target on the routing core; null while
  // no routing core is linked.
  std::unique_ptr<TCaptureListener> Listen(int32_t TargetID, const TCaptureSettings& Settings,
                                           const TClockSource& Clock = TClockSource::Real());
  // The routing core's side: its capturer, or null when it goes.
  void Link(TPacketCapturer* Capturer);
  bool Linked();

private:
  TFixedCriticalSection FLock{this};
  TPacketCapturer* FCapturer = nullptr;
  int32_t FLANTargetID;
};

// Kept beside the routing core thread (made after it, so it goes first):
// links the capturer while it lives.
class TCaptureAccessLink
{
public:
  TCaptureAccessLink(TCaptureAccess& Access, TPacketCapturer& Capturer) : FAccess(Access)
  {
    FAccess.Link(&Capturer);
  }
  ~TCaptureAccessLink() { FAccess.Link(nullptr); }
  TCaptureAccessLink(const TCaptureAccessLink&) = delete;
  TCaptureAccessLink& operator=(const TCaptureAccessLink&) = delete;

private:
  TCaptureAccess& FAccess;
};

} // namespace corvalin
