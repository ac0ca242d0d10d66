/*
 * Hands out capture listeners while a capturer is linked; one lock covers both the null check and
 * the listener's construction, so Link(nullptr) cannot return while a listener is still being
 * built from the old capturer.
 */
#include "routingcore/captureaccess.h"

namespace corvalin
{

std::unique_ptr<TCaptureListener> TCaptureAccess::Listen(int32_t TargetID, const TCaptureSettings& Settings,
                                                         const TClockSource& Clock)
{
  TLockGuard Guard(FLock);
  if (FCapturer == nullptr)
    return nullptr;
  return std::make_unique<TCaptureListener>(*FCapturer, TargetID, Settings, Clock);
}

void TCaptureAccess::Link(TPacketCapturer* Capturer)
{
  TLockGuard Guard(FLock);
  FCapturer = Capturer;
}

bool TCaptureAccess::Linked()
{
  TLockGuard Guard(FLock);
  return FCapturer != nullptr;
}

} // namespace corvalin
