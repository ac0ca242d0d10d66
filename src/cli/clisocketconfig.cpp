/*
 * Serves the command line protocol over TCP, with one listener thread and a thread per session.
 * The listener admits sessions against a shared counter, which each session lowers in its
 * destructor. ReadLine supplies a session's input, and its replies all pass through SendText; a
 * failed receive or write asks for the session's end by RequestExit. CloseAfterLastReply closes
 * served and refused connections alike.
 */
#include "cli/clisocketconfig.h"

#include "foundation/easypolls.h"
#include "foundation/monotonicclock.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace corvalin
{

namespace
{
constexpr size_t ReceiveDrainChunk = 4096;
} // namespace

TCLISocketConfigThread::TCLISocketConfigThread(TConfigurator& Configurator, TAdminSettings& AdminSettings,
                                               int Socket, std::shared_ptr<std::atomic<int32_t>> SessionCount)
    : TCLIConfigThread("TCLISocketConfigThread", Configurator, AdminSettings), FSocket(Socket),
      FSessionCount(std::move(SessionCount))
{
  // The second field is in microseconds: 30000 ms gives 30 s and 0. Without a timeout, a client
  // that stops reading could block send for good, and with it the destructor's WaitFor.
  timeval Timeout{SendTimeoutMs / 1000, (SendTimeoutMs % 1000) * 1000};
  ::setsockopt(FSocket.Get(), SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof Timeout);
}

TCLISocketConfigThread::~TCLISocketConfigThread()
{
  // The thread uses the socket and the receive buffer, so it has to be over before either goes.
  // The count is lowered last, which frees the place only once the session is done.
  Terminate();
  WaitFor();
  FSocket.Reset();
  if (FSessionCount)
    FSessionCount->fetch_sub(1, std::memory_order_relaxed);
}

void CloseAfterLastReply(int Descriptor, int32_t WaitMs)
{
  if (Descriptor < 0)
    return;
  ::shutdown(Descriptor, SHUT_WR);
  const int64_t Until = GetMonotonicMilliseconds() + WaitMs;
  char Drain[ReceiveDrainChunk];
  for (;;)
  {
    // Zero means the client has closed; an error other than "nothing there" or an interruption
    // leaves nothing to wait for.
    const ssize_t Count = ::recv(Descriptor, Drain, sizeof Drain, MSG_DONTWAIT);
    if (Count == 0 || (Count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      break;
    if (Count > 0)
      continue;
    const int64_t Left = Until - GetMonotonicMilliseconds();
    // With WaitMs 0 nothing is left at the first check, so the loop ends as soon as no bytes are
    // waiting.
    if (Left <= 0 || WaitForFd(Descriptor, static_cast<int32_t>(Left), false) != WaitReady)
      break;
  }
  ::close(Descriptor);
}

void TCLISocketConfigThread::Execute()
{
  RunSession();
  // Release gives the descriptor away, as the call closes it; a second close by the destructor
  // could hit a number already reused. A terminated session does not wait, because its destructor
  // is waiting for this thread.
  CloseAfterLastReply(FSocket.Release(), Terminated() ? 0 : CloseWaitMs);
}

bool TCLISocketConfigThread::ReadLine(std::string& Line)
{
  Line.clear();
  // A line already queued is returned without touching the socket, so several commands arriving
  // together are served one by one.
  if (!FReceiveBuffer.HasLine() && FSocket.Valid())
  {
    // Until this call has received bytes, one silent poll of 1000 ms returns false to the caller;
    // a line begun earlier stays in the buffer. Afterwards the call keeps waiting for the line
    // feed.
    bool Received = false;
    // Counts silent polls in a row. Each chunk sets it back to 0, so it measures silence and not
    // how long the line takes.
    uint32_t SilentPolls = 0;
    while (!FPeerClosed)
    {
      const int32_t Wait = WaitForFd(FSocket.Get(), PollMs, false);
      if (Wait == WaitFailed)
      {
        RequestExit();
        return false;
      }
      if (Wait == WaitTimeout)
      {
        // A started line is waited for, but not past the idle limit, not
        // once the session is told to end and not past the login grace time.
        if (!Received || Terminated() || ++SilentPolls > IdleLimit || LoginGracePassed())
          break;
        continue;
      }
      char Buffer[ReceiveChunk];
      const ssize_t Count = ::recv(FSocket.Get(), Buffer, sizeof Buffer, 0);
      if (Count < 0 && errno == EINTR)
        continue;
      if (Count < 0)
      {
        RequestExit();
        return false;
      }
      if (Count == 0)
      {
        FPeerClosed = true;
        break;
      }
      FReceiveBuffer.Append(std::string_view(Buffer, static_cast<size_t>(Count)));
      Received = true;
      SilentPolls = 0;
      // A stranger sending a byte now and then does not outlast the grace.
      if (FReceiveBuffer.HasLine() || LoginGracePassed())
        break;
    }
  }
  switch (FReceiveBuffer.Take(Line))
  {
  case TCLILineBuffer::trLine:
    return true;
  case TCLILineBuffer::trTooLong:
    // Line is empty here although the result is true; the flag tells this case from a blank line.
    FLineTooLong = true;
    return true;
  case TCLILineBuffer::trNone:
    break;
  }
  return false;
}

bool TCLISocketConfigThread::SendText(const std::string& Text)
{
  size_t Sent = 0;
  while (Sent < Text.size())
  {
    // A text of 2500 bytes goes out as 1024, 1024 and 452 when each piece is taken whole.
    const size_t Piece = std::min(SendChunk, Text.size() - Sent);
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // end the whole process.
    const ssize_t Count = ::send(FSocket.Get(), Text.data() + Sent, Piece, MSG_NOSIGNAL);
    if (Count < 0 && errno == EINTR)
      continue;
    // An expired send timeout arrives here as well and ends the session.
    if (Count <= 0)
    {
      RequestExit();
      return false;
    }
    // send may take less than the piece, so the position moves by what was really taken.
    Sent += static_cast<size_t>(Count);
  }
  return true;
}

void TCLISocketConfigThread::SendError(int32_t Code)
{
  SendText("ERROR " + std::to_string(Code) + " " + GetCLIResultText(Code) + "\r\n");
}

void TCLISocketConfigThread::SendRefusal(int32_t Code, const std::string& Reason)
{
  if (Reason.empty())
    return SendError(Code);
  SendText("ERROR " + std::to_string(Code) + " " + GetCLIResultText(Code) + " " + Reason + "\r\n");
}

void TCLISocketConfigThread::SendLines(const std::string& Message, const std::vector<std::string>& Lines)
{
  // The client counts lines by this number, so no entry may hold a line break of its own;
  // SendResult splits such values first.
  SendText("OK " + std::to_string(Lines.size()) + " lines following; " + Message + "\r\n");
  for (const std::string& Line : Lines)
    SendText(Line + "\r\n");
}

void TCLISocketConfigThread::SendResult(const std::string& Message, const std::string& Value)
{
  if (HoldsLineBreak(Value))
    SendLines(Message, SplitValueLines(Value));
  else if (Value.empty())
    SendText("OK 0 lines following; " + Message + "\r\n");
  else
  {
    SendText("OK 1 line following; " + Message + "\r\n");
    SendText(Value + "\r\n");
  }
}

void TCLISocketConfigThread::SendStreamStart(const std::string& Message)
{
  // Has to come before the announcement, which, like SendStreamEnd later, reads the delimiter set
  // here.
  NewStreamDelimiter();
  SendText("STREAM " + StreamDelimiter() + " is delimiter; " + Message + "\r\n");
}

void TCLISocketConfigThread::SendRaw(const std::string& Text)
{
  SendText(Text);
}

void TCLISocketConfigThread::SendStreamEnd()
{
  SendText(StreamDelimiter() + "\r\n");
}

TCLISocketConfigListenerThread::TCLISocketConfigListenerThread(TConfigurator& Configurator,
                                                               TAdminSettings& AdminSettings,
                                                               int32_t MaxSessions)
    : TListenerThread("TCLISocketConfigListenerThread", "CLI", false, nullptr, false, true, 64),
      FConfigurator(Configurator), FAdminSettings(AdminSettings), FMaxSessions(MaxSessions)
{
}

TCLISocketConfigListenerThread::~TCLISocketConfigListenerThread()
{
  // SpawnClientThread is ours: the accepting loop ends before this object.
  Terminate();
  WaitFor();
}

bool TCLISocketConfigListenerThread::StartClientThread(int Descriptor, uint32_t PeerAddress,
                                                       const std::string& PeerName, uint32_t LocalAddress,
                                                       uint16_t LocalPort)
{
  // Sessions only end meanwhile: a count below the limit here stays below it.
  if (FSessionCount->load(std::memory_order_relaxed) < FMaxSessions)
    return TListenerThread::StartClientThread(Descriptor, PeerAddress, PeerName, LocalAddress, LocalPort);
  // One short line fits the socket's buffer: it is sent without waiting.
  const std::string Refusal =
      "ERROR " + std::to_string(crTooManySessions) + " " + GetCLIResultText(crTooManySessions) + "\r\n";
  ::send(Descriptor, Refusal.data(), Refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Waiting here would hold up the accepting of other clients, hence 0. The descriptor is closed
  // by this call.
  CloseAfterLastReply(Descriptor, 0);
  return false;
}

std::unique_ptr<TVThread> TCLISocketConfigListenerThread::SpawnClientThread(int Descriptor, uint32_t,
                                                                            const std::string&, uint32_t,
                                                                            uint16_t)
{
  // fetch_add returns the count before the addition: with a limit of 16, a caller that sees 15 is
  // admitted, and one that sees 16 takes its addition back.
  if (FSessionCount->fetch_add(1, std::memory_order_relaxed) >= FMaxSessions)
  {
    FSessionCount->fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  // The session now owns the descriptor and the raised count; its destructor gives the place back.
  auto Session =
      std::make_unique<TCLISocketConfigThread>(FConfigurator, FAdminSettings, Descriptor, FSessionCount);
  // Without a delay set on the listener, the session keeps its own.
  if (FLoginDelay)
    Session->SetLoginDelay(FLoginDelay);
  Session->SetLoginGrace(FLoginGraceMs);
  return Session;
}

} // namespace corvalin
