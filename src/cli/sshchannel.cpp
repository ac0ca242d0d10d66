/*
 * Passes bytes between the connection's thread and the threads that serve a channel, with a
 * bounded buffer in each direction. Writers append output under the lock, the connection's thread
 * takes it out, and an event or callback tells writers of new room. Input goes through the
 * installed handlers into an inbox, which keeps what fits and flags the rest until the serving
 * side reports room. Wake calls and handlers run after the lock is released, so they may call back
 * into the channel.
 */
#include "cli/sshchannel.h"

#include "foundation/monotonicclock.h"

#include <algorithm>

namespace corvalin
{

namespace
{

constexpr uint32_t WriteWaitSliceMs = 100;

} // namespace

TSSHChannel::TSSHChannel(int32_t Id, std::function<void()> Wake) : FId(Id), FWake(std::move(Wake)) {}

void TSSHChannel::SetTerminal(const TSSHTerminalInfo& Info)
{
  FTerminal = Info;
  FHasTerminal = true;
}

void TSSHChannel::SetHandlers(std::function<void(std::string_view)> OnData, std::function<void()> OnEnd,
                              std::function<void()> OnClosed)
{
  TSSHChannelHandlers Handlers;
  // The wrapper reports every byte as taken, so with this form nothing is left with the
  // connection. An empty OnData stays empty and Deliver then discards the input.
  if (OnData)
    Handlers.OnData = [OnData = std::move(OnData)](std::string_view Data)
    {
      OnData(Data);
      return Data.size();
    };
  Handlers.OnEnd = std::move(OnEnd);
  Handlers.OnClosed = std::move(OnClosed);
  SetHandlers(std::move(Handlers));
}

void TSSHChannel::SetHandlers(TSSHChannelHandlers Handlers)
{
  TLockGuard Guard(FLock);
  // Callers copy a handler under the lock and run it afterwards, so a call begun earlier may still
  // be running when this returns.
  FHandlers = std::move(Handlers);
}

void TSSHChannel::InputTaken()
{
  // Only the first call since the last TakeInputRoom wakes the connection; further ones find the
  // flag set.
  if (!FInputRoom.exchange(true, std::memory_order_acq_rel) && FWake)
    FWake();
}

size_t TSSHChannel::TryWrite(std::string_view Data)
{
  if (Closed() || Data.empty())
    return 0;
  bool WasEmpty = false;
  size_t Taken = 0;
  {
    TLockGuard Guard(FLock);
    if (FCloseRequested)
      return 0;
    const size_t Pending = FOutput.size() - FOutputStart;
    WasEmpty = Pending == 0;
    // The inner min keeps the subtraction from wrapping. With 262000 bytes pending and 500
    // offered, 144 are taken and FWantRoom makes the next successful TakeOutput call OnRoom.
    Taken = std::min(Data.size(), MaxPendingOutput - std::min(Pending, MaxPendingOutput));
    FOutput.append(Data.data(), Taken);
    FWantRoom = FWantRoom || Taken < Data.size();
  }
  if (Taken > 0 && WasEmpty && FWake)
    FWake();
  return Taken;
}

bool TSSHChannel::Write(std::string_view Data, const std::function<bool()>& Abort, uint32_t StallTimeoutMs)
{
  // The stall time counts from the last piece taken, so a long text may take longer than
  // StallTimeoutMs in all while it keeps moving. After a false return, part of Data may already be
  // queued.
  int64_t LastProgress = GetMonotonicMilliseconds();
  while (!Data.empty())
  {
    if (Closed() || (Abort && Abort()))
      return false;
    bool WasEmpty = false;
    size_t Taken = 0;
    {
      TLockGuard Guard(FLock);
      if (FCloseRequested)
        return false;
      const size_t Pending = FOutput.size() - FOutputStart;
      if (Pending < MaxPendingOutput)
      {
        WasEmpty = Pending == 0;
        Taken = std::min(Data.size(), MaxPendingOutput - Pending);
        FOutput.append(Data.data(), Taken);
      }
    }
    if (Taken > 0)
    {
      Data.remove_prefix(Taken);
      LastProgress = GetMonotonicMilliseconds();
      // The connection's thread is told once per burst, not per piece.
      if (WasEmpty && FWake)
        FWake();
      continue;
    }
    if (GetMonotonicMilliseconds() - LastProgress >= StallTimeoutMs)
      return false;
    if (FWake)
      FWake();
    // The short slice lets the closed, abort and stall checks run again even if no room is
    // signalled.
    FRoom.WaitFor(WriteWaitSliceMs);
  }
  return true;
}

void TSSHChannel::Close(int32_t ExitStatus)
{
  {
    TLockGuard Guard(FLock);
    if (FCloseRequested)
      return;
    // The first status stays; later calls change nothing. Writers are refused from here on, while
    // TakeOutput still hands out what is queued.
    FCloseRequested = true;
    FExitStatus = ExitStatus;
  }
  if (FWake)
    FWake();
}

void TSSHChannel::EndOutput()
{
  {
    TLockGuard Guard(FLock);
    if (FOutputEndRequested)
      return;
    FOutputEndRequested = true;
  }
  if (FWake)
    FWake();
}

bool TSSHChannel::OutputEndRequested()
{
  TLockGuard Guard(FLock);
  return FOutputEndRequested;
}

bool TSSHChannel::TakeOutput(std::string& Output, size_t Max)
{
  Output.clear();
  std::function<void()> OnRoom;
  {
    TLockGuard Guard(FLock);
    const size_t Pending = FOutput.size() - FOutputStart;
    if (Pending == 0 || Max == 0)
      return false;
    const size_t Count = std::min(Pending, Max);
    Output.assign(FOutput, FOutputStart, Count);
    // Taking moves an offset instead of shifting the text each time. The used front is erased once
    // it reaches 131072 bytes, or with the last byte, so limits are computed from the pending
    // count and not from FOutput's size.
    FOutputStart += Count;
    if (FOutputStart == FOutput.size())
    {
      FOutput.clear();
      FOutputStart = 0;
    }
    else if (FOutputStart >= MaxPendingOutput / 2)
    {
      FOutput.erase(0, FOutputStart);
      FOutputStart = 0;
    }
    if (FWantRoom)
    {
      FWantRoom = false;
      // Copied here and called after the unlock, because OnRoom may go on to TryWrite, which takes
      // the same lock.
      OnRoom = FHandlers.OnRoom;
    }
  }
  FRoom.SetEvent();
  if (OnRoom)
    OnRoom();
  return true;
}

size_t TSSHChannel::PendingOutput()
{
  TLockGuard Guard(FLock);
  return FOutput.size() - FOutputStart;
}

bool TSSHChannel::CloseRequested(int32_t& ExitStatus)
{
  TLockGuard Guard(FLock);
  ExitStatus = FExitStatus;
  return FCloseRequested;
}

size_t TSSHChannel::Deliver(std::string_view Data)
{
  std::function<size_t(std::string_view)> OnData;
  {
    TLockGuard Guard(FLock);
    OnData = FHandlers.OnData;
  }
  // Without a serving side the bytes have nowhere to go.
  if (!OnData || Data.empty())
    return Data.size();
  // Caps the answer, so a handler cannot claim more than it was offered.
  return std::min(OnData(Data), Data.size());
}

void TSSHChannel::DeliverEnd()
{
  std::function<void()> OnEnd;
  {
    TLockGuard Guard(FLock);
    OnEnd = FHandlers.OnEnd;
  }
  if (OnEnd)
    OnEnd();
}

void TSSHChannel::MarkClosed()
{
  // The exchange lets one caller through, so OnClosed runs at most once.
  if (FClosed.exchange(true, std::memory_order_acq_rel))
    return;
  std::function<void()> OnClosed;
  {
    TLockGuard Guard(FLock);
    OnClosed = FHandlers.OnClosed;
  }
  // Wakes a Write waiting for room, which then sees the closed flag and returns false.
  FRoom.SetEvent();
  if (OnClosed)
    OnClosed();
}

TSSHChannelHandlers TSSHChannelInbox::HandlersFor(const std::shared_ptr<TSSHChannelInbox>& Inbox)
{
  // A weak pointer keeps the channel from holding the inbox alive, while the lock in each handler
  // keeps it alive for that call. Once it is gone, OnData reports all bytes as taken so that none
  // wait for a reader that has ended.
  std::weak_ptr<TSSHChannelInbox> Weak = Inbox;
  TSSHChannelHandlers Handlers;
  Handlers.OnData = [Weak](std::string_view Data) -> size_t
  {
    auto Held = Weak.lock();
    return Held ? Held->Put(Data) : Data.size();
  };
  Handlers.OnEnd = [Weak]
  {
    if (auto Held = Weak.lock())
      Held->Mark(&TTaken::End);
  };
  Handlers.OnClosed = [Weak]
  {
    if (auto Held = Weak.lock())
      Held->Mark(&TTaken::Closed);
  };
  Handlers.OnRoom = [Weak]
  {
    if (auto Held = Weak.lock(); Held && Held->FSignal)
      Held->FSignal();
  };
  return Handlers;
}

size_t TSSHChannelInbox::Put(std::string_view Data)
{
  size_t Taken;
  {
    TLockGuard Guard(FLock);
    // With a bound of 100 and 90 bytes held, an offer of 25 gives 10 taken and sets Refused.
    Taken = std::min(Data.size(), FMaxBytes - std::min(FBytes.size(), FMaxBytes));
    FBytes.append(Data.data(), Taken);
    FState.Refused = FState.Refused || Taken < Data.size();
  }
  if (FSignal)
    FSignal();
  return Taken;
}

void TSSHChannelInbox::Mark(bool TTaken::*Field)
{
  {
    TLockGuard Guard(FLock);
    FState.*Field = true;
  }
  if (FSignal)
    FSignal();
}

TSSHChannelInbox::TTaken TSSHChannelInbox::Take(std::string& Bytes)
{
  TLockGuard Guard(FLock);
  Bytes.append(FBytes);
  FBytes.clear();
  const TTaken Taken = FState;
  // Only Refused is reset, as it asks for one InputTaken. End and Closed are final and are
  // reported again by every later Take.
  FState.Refused = false;
  return Taken;
}

bool TSSHChannelInbox::Empty()
{
  TLockGuard Guard(FLock);
  return FBytes.empty();
}

} // namespace corvalin
