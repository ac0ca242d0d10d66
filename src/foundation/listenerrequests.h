// What other threads post to a listener thread. A synchronous request belongs
// to its poster, who waits for its completion event and frees it; an
// asynchronous one is handed over with the post and freed by the listener
// once it has been carried out.
#pragma once

#include "foundation/eventobject.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TListenerThreadRequest
{
public:
  explicit TListenerThreadRequest(bool Synchronous)
      : FCompletionEvent(Synchronous ? std::make_unique<TEventObject>(false, false) : nullptr),
        FSynchronous(Synchronous)
  {
  }
  virtual ~TListenerThreadRequest() = default;
  TListenerThreadRequest(const TListenerThreadRequest&) = delete;
  TListenerThreadRequest& operator=(const TListenerThreadRequest&) = delete;

  bool Synchronous() const { return FSynchronous; }
  // Only a synchronous request has one; set once the request is carried out.
  TEventObject* CompletionEvent() const { return FCompletionEvent.get(); }
  // Blocks until the request is carried out; at once for an asynchronous one.
  bool WaitForCompletion() const
  {
    return !FCompletionEvent || FCompletionEvent->WaitFor(InfiniteTimeout) == wrSignaled;
  }

  // Written by the listener before it sets the completion event.
  int32_t Result = 0;

private:
  std::unique_ptr<TEventObject> FCompletionEvent;
  bool FSynchronous;
};

// Opens a listening socket. Address is an IPv4 or IPv6 text; an empty Device
// binds to no particular interface; the low 16 bits of Port are used.
class TListenerBindRequest : public TListenerThreadRequest
{
public:
  TListenerBindRequest(bool Synchronous, std::string Address, int32_t Port, std::string Device)
      : TListenerThreadRequest(Synchronous), Device(std::move(Device)), Address(std::move(Address)),
        Port(Port)
  {
  }

  std::string Device;
  std::string Address;
  // The listening descriptor once bound.
  int32_t Descriptor = 0;
  int32_t Port;
};

// Closes every listening socket.
class TFlushBindingRequest : public TListenerThreadRequest
{
public:
  TFlushBindingRequest() : TListenerThreadRequest(false) {}
};

// Stops every client thread and keeps the listener blocked until Resume.
class TPauseRequest : public TListenerThreadRequest
{
public:
  TPauseRequest() : TListenerThreadRequest(true) {}
};

// Stops every client thread.
class TShutdownRequest : public TListenerThreadRequest
{
public:
  explicit TShutdownRequest(bool Synchronous = true) : TListenerThreadRequest(Synchronous) {}
};

} // namespace corvalin
