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
  TLockGuard Guard(FLock);
  FOnData = std::move(OnData);
  FOnEnd = std::move(OnEnd);
  FOnClosed = std::move(OnClosed);
}

bool TSSHChannel::Write(std::string_view Data, const std::function<bool()>& Abort, uint32_t StallTimeoutMs)
{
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
    FCloseRequested = true;
    FExitStatus = ExitStatus;
  }
  if (FWake)
    FWake();
}

bool TSSHChannel::TakeOutput(std::string& Output, size_t Max)
{
  Output.clear();
  {
    TLockGuard Guard(FLock);
    const size_t Pending = FOutput.size() - FOutputStart;
    if (Pending == 0 || Max == 0)
      return false;
    const size_t Count = std::min(Pending, Max);
    Output.assign(FOutput, FOutputStart, Count);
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
  }
  FRoom.SetEvent();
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

void TSSHChannel::Deliver(std::string_view Data)
{
  std::function<void(std::string_view)> OnData;
  {
    TLockGuard Guard(FLock);
    OnData = FOnData;
  }
  if (OnData && !Data.empty())
    OnData(Data);
}

void TSSHChannel::DeliverEnd()
{
  std::function<void()> OnEnd;
  {
    TLockGuard Guard(FLock);
    OnEnd = FOnEnd;
  }
  if (OnEnd)
    OnEnd();
}

void TSSHChannel::MarkClosed()
{
  if (FClosed.exchange(true, std::memory_order_acq_rel))
    return;
  std::function<void()> OnClosed;
  {
    TLockGuard Guard(FLock);
    OnClosed = FOnClosed;
  }
  FRoom.SetEvent();
  if (OnClosed)
    OnClosed();
}

} // namespace corvalin
