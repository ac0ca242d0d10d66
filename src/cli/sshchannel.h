// One channel of an SSH connection as the threads that serve it see it (a
// command line session, later an SFTP server). The connection's thread owns
// the SSH library session and is the only one to call it; the serving thread
// writes into the channel's bounded output here and is woken back when room
// comes, and the connection's thread moves that output into the channel as
// far as the peer's window allows. Input is handed to the serving side on the
// connection's thread through the handlers it installs before it starts.
#pragma once

#include "cli/terminalparser.h"
#include "foundation/eventobject.h"
#include "foundation/fixedcriticalsection.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvalin
{

class TSSHChannel
{
public:
  static constexpr size_t MaxPendingOutput = 262144;

  // Wake tells the connection's thread that output is waiting.
  TSSHChannel(int32_t Id, std::function<void()> Wake);

  int32_t Id() const { return FId; }
  // The terminal of the pseudo-terminal request, if there was one.
  const TSSHTerminalInfo* Terminal() const { return FHasTerminal ? &FTerminal : nullptr; }
  void SetTerminal(const TSSHTerminalInfo& Info);

  // Serving side, any thread. Waits while the output is full; false when the
  // channel is gone, Abort answers true, or the peer took nothing for
  // StallTimeoutMs.
  bool Write(std::string_view Data, const std::function<bool()>& Abort, uint32_t StallTimeoutMs);
  // Closes the channel once its output is sent; ExitStatus (unless negative)
  // is reported to the client first.
  void Close(int32_t ExitStatus);
  // The peer or the connection closed the channel.
  bool Closed() const { return FClosed.load(std::memory_order_acquire); }
  // Installed before the serving thread starts; called on the connection's
  // thread. OnData gets the channel's bytes, OnEnd the peer's end of input
  // (EOF) and OnClosed the channel's close.
  void SetHandlers(std::function<void(std::string_view)> OnData, std::function<void()> OnEnd,
                   std::function<void()> OnClosed);

  // Connection side.
  // Up to Max bytes of output; true when there were any.
  bool TakeOutput(std::string& Output, size_t Max);
  size_t PendingOutput();
  bool CloseRequested(int32_t& ExitStatus);
  void Deliver(std::string_view Data);
  void DeliverEnd();
  void MarkClosed();

private:
  const int32_t FId;
  const std::function<void()> FWake;
  TFixedCriticalSection FLock;
  TEventObject FRoom{false, false};
  std::string FOutput;
  size_t FOutputStart = 0;
  int32_t FExitStatus = -1;
  bool FCloseRequested = false;
  std::atomic<bool> FClosed{false};
  TSSHTerminalInfo FTerminal;
  bool FHasTerminal = false;
  std::function<void(std::string_view)> FOnData;
  std::function<void()> FOnEnd;
  std::function<void()> FOnClosed;
};

} // namespace corvalin
