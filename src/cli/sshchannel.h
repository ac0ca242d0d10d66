// One channel of an SSH connection as the threads that serve it see it (a
// command line session, an SFTP server, a forwarded TCP connection). The
// connection's thread owns the SSH library session and is the only one to
// call it; the serving thread writes into the channel's bounded output here
// and is woken back when room comes, and the connection's thread moves that
// output into the channel as far as the peer's window allows. Input is handed
// to the serving side on the connection's thread through the handlers it
// installs before it starts. A serving side that takes only part of the input
// leaves the rest with the connection, which stops widening the peer's window
// and offers it again once the serving side calls InputTaken: so the input a
// slow serving side holds stays bounded without dropping any.
#pragma once

#include "cli/terminalparser.h"
#include "foundation/eventobject.h"
#include "foundation/fixedcriticalsection.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvalin
{

struct TSSHChannelHandlers
{
  // The peer's bytes; answers how many were taken.
  std::function<size_t(std::string_view)> OnData;
  // The peer's end of input (EOF), after every byte was taken.
  std::function<void()> OnEnd;
  std::function<void()> OnClosed;
  // Room in the output again after a TryWrite that took less than offered.
  std::function<void()> OnRoom;
};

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
  // Serving side, any thread: takes what fits into the output without
  // waiting (0 when it is full or the channel is gone).
  size_t TryWrite(std::string_view Data);
  // Ends the output (EOF) once it is sent; the input goes on.
  void EndOutput();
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
  // The same with a serving side that may take part of the input.
  void SetHandlers(TSSHChannelHandlers Handlers);
  // Serving side: input that was left over may come again.
  void InputTaken();

  // Connection side.
  // Up to Max bytes of output; true when there were any.
  bool TakeOutput(std::string& Output, size_t Max);
  size_t PendingOutput();
  bool CloseRequested(int32_t& ExitStatus);
  bool OutputEndRequested();
  // How many of the bytes the serving side took.
  size_t Deliver(std::string_view Data);
  void DeliverEnd();
  void MarkClosed();
  // Whether InputTaken was called since the last look.
  bool TakeInputRoom() { return FInputRoom.exchange(false, std::memory_order_acq_rel); }

private:
  const int32_t FId;
  const std::function<void()> FWake;
  TFixedCriticalSection FLock;
  TEventObject FRoom{false, false};
  std::string FOutput;
  size_t FOutputStart = 0;
  int32_t FExitStatus = -1;
  bool FCloseRequested = false;
  bool FOutputEndRequested = false;
  std::atomic<bool> FClosed{false};
  TSSHTerminalInfo FTerminal;
  bool FHasTerminal = false;
  bool FWantRoom = false;
  std::atomic<bool> FInputRoom{false};
  TSSHChannelHandlers FHandlers;
};

// What a serving thread takes from its channel: the peer's bytes up to a
// bound (the rest stays with the connection until InputTaken), the peer's
// end and the channel's close. The channel's handlers hold it weakly, so a
// call after the serving side ended does nothing. Signal wakes the serving
// thread (on the connection's thread).
class TSSHChannelInbox
{
public:
  TSSHChannelInbox(size_t MaxBytes, std::function<void()> Signal)
      : FMaxBytes(MaxBytes), FSignal(std::move(Signal))
  {
  }

  // Handlers that fill Inbox; OnRoom signals too.
  static TSSHChannelHandlers HandlersFor(const std::shared_ptr<TSSHChannelInbox>& Inbox);

  struct TTaken
  {
    bool End = false;
    bool Closed = false;
    // Bytes were left with the connection: the serving side calls
    // InputTaken once it has room.
    bool Refused = false;
  };
  // Appends what arrived to Bytes.
  TTaken Take(std::string& Bytes);
  bool Empty();

private:
  size_t Put(std::string_view Data);
  void Mark(bool TTaken::*Field);

  const size_t FMaxBytes;
  const std::function<void()> FSignal;
  TFixedCriticalSection FLock;
  std::string FBytes;
  TTaken FState;
};

} // namespace corvalin
