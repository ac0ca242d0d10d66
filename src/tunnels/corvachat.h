// The line chat of the channel handshake: before a channel socket switches
// to data mode, hub and node talk in CR LF terminated lines over its TLS
// session. A command is a line whose first word (upper-cased) names it, the
// rest after the first blank being its arguments. Replies:
//
//   "+OK " text                         success
//   "-ERROR " text                      refusal, the text says why
//   "+OK n lines following", n lines    a value (n may be 0 or 1)
//
// TCorvaChatThread is the base of the handshake threads: it owns the socket
// until the data-mode switch and frames its lines. A line that is not whole
// within six times the time-out (counted from the start of the wait, so a
// peer that trickles bytes gains nothing), a line still unfinished at the
// conversation's deadline, a socket error and a line longer than the line
// limit all give an empty line, which the handshakes take as the end of the
// conversation; LineRefused and DeadlinePassed tell the last two apart.
#pragma once

#include "foundation/vthread.h"
#include "tunnels/sbbsslvpnsocket.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// No command or reply of either handshake needs more than a few hundred
// bytes; a peer that sends more without a line end is not talking the chat.
// The handshakes keep this limit to the end, so a line of 8193 bytes or
// more (65,536 bytes, say) is refused, never assembled: the chat runs
// before and while the peer is authenticated, and an unbounded line would
// let anyone who reaches the port grow the thread's memory.
constexpr int32_t DefaultChatLineLimit = 8192;

class TCorvaChatThread : public TVThread
{
public:
  // Suspended, with a 1 MiB stack; no socket yet.
  TCorvaChatThread(std::string ClassName, std::string PeerName, std::string PeerAddress, int32_t Value1,
                   int32_t Value2);
  ~TCorvaChatThread() override;

  // The next line with its CR LF, or empty (time-out, socket error, end of
  // input, line over the limit).
  std::string ReceiveLine(int32_t TimeoutMs);
  // ReceiveLine without leading and trailing blanks and control characters.
  std::string ReadLine(int32_t TimeoutMs);
  // Text + CR LF; true when more than 0 bytes were written.
  bool SendLine(std::string_view Text, int32_t TimeoutMs);
  void SendOK(std::string_view Text);
  // Also counts the refusal (ErrorCount).
  void SendError(std::string_view Text);
  // A text with line breaks as a multi-line value, else one line or none.
  void SendValue(std::string_view Text);
  void SendLines(const std::vector<std::string>& Lines);
  void SendText(std::string_view Text);

  TSBBSSLVPNSocket* Socket() const { return FSocket.get(); }
  void SetSocket(std::unique_ptr<TSBBSSLVPNSocket> Socket) { FSocket = std::move(Socket); }
  // Hands the socket on (to the channel's connection in data mode).
  std::unique_ptr<TSBBSSLVPNSocket> ReleaseSocket() { return std::move(FSocket); }

  // The longest line (CR LF included) taken in; the handshakes leave it at
  // DefaultChatLineLimit (a test raises it to see long lines assembled).
  void SetLineLimit(int32_t Bytes) { FLineLimit = Bytes; }
  int32_t LineLimit() const { return FLineLimit; }
  bool LineRefused() const { return FLineRefused; }
  // The moment (GetMonotonicMilliseconds) after which no line is waited for
  // any more; 0: none.
  void SetDeadline(int64_t AtMs) { FDeadlineMs = AtMs; }
  int64_t Deadline() const { return FDeadlineMs; }
  bool DeadlinePassed() const;
  // Counts a refusal the peer reported, as SendError counts our own.
  void CountPeerError() { ++FErrorCount; }

  const std::string& PeerName() const { return FPeerName; }
  const std::string& PeerAddress() const { return FPeerAddress; }
  int32_t Value1() const { return FValue1; }
  int32_t Value2() const { return FValue2; }
  int32_t ErrorCount() const { return FErrorCount; }

protected:
  // Every line sent ("-> " + text), every line received as it came in, and
  // from ReadLine the trimmed line ("<- " + line).
  virtual void TraceLine(const std::string& Text) { (void)Text; }
  // WaitForFd on the socket up to the time left before GiveUpAtMs (and the
  // deadline), ending early when the thread is terminated.
  int32_t WaitReadable(int64_t GiveUpAtMs);

private:
  // Received bytes not yet taken as lines.
  std::string FReceiveText;
  std::string FPeerName;
  std::string FPeerAddress;
  std::unique_ptr<TSBBSSLVPNSocket> FSocket;
  int32_t FValue1;
  int32_t FValue2;
  int32_t FErrorCount = 0;
  int32_t FLineLimit = DefaultChatLineLimit;
  int64_t FDeadlineMs = 0;
  bool FLineRefused = false;
};

// The parts of a command line: the upper-cased first word (the whole line
// upper-cased when it has no blank after its first character) and the text
// after that first blank.
std::string GetChatCommand(std::string_view Line);
std::string GetChatArguments(std::string_view Line);

} // namespace corvalin
