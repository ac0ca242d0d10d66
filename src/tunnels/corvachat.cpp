/*
 * Frames CR LF lines over the channel's socket. Received bytes gather in FReceiveText; ReceiveLine
 * cuts off the first whole line and leaves the rest for the next call, and ReadLine trims that
 * line. The reply methods go out through SendLine, multi-line values with their count first. Until
 * a socket is set, reading gives an empty line and sending gives false.
 */
#include "tunnels/corvachat.h"

#include "config/stringlist.h"
#include "foundation/easypolls.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"

#include <algorithm>
#include <cctype>

namespace corvalin
{

namespace
{

constexpr int32_t CReceiveChunk = 65536;
// Serves twice: as the factor on the time-out (10000 ms allows 60000 ms for a line) and as the
// number of empty reads in a row that ends the wait.
constexpr int32_t CAttempts = 6;
constexpr int32_t CReplyTimeoutMs = 10000;

bool IsBlankOrControl(char C)
{
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 letters
  // at the ends of a line would be trimmed as blanks.
  return static_cast<unsigned char>(C) <= ' ';
}

std::string Upper(std::string_view Text)
{
  std::string Out(Text);
  std::transform(Out.begin(), Out.end(), Out.begin(),
                 [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
  return Out;
}

std::vector<std::string> SplitLines(std::string_view Text)
{
  TStringList List;
  List.SetText(Text);
  return List.ToVector();
}

} // namespace

TCorvaChatThread::TCorvaChatThread(std::string ClassName, std::string PeerName, std::string PeerAddress,
                                   int32_t Value1, int32_t Value2)
    : TVThread(std::move(ClassName)), FPeerName(std::move(PeerName)), FPeerAddress(std::move(PeerAddress)),
      FValue1(Value1), FValue2(Value2)
{
}

TCorvaChatThread::~TCorvaChatThread() = default;

std::string TCorvaChatThread::ReceiveLine(int32_t TimeoutMs)
{
  std::string Line;
  // A refusal is final: the remainder of an overlong line must not be taken for a new command.
  if (FLineRefused || !FSocket)
    return Line;
  // One bound for the whole line, not one per read: a peer that sends a
  // byte now and then must not keep the line open for ever.
  const int64_t GiveUpAt = GetMonotonicMilliseconds() + int64_t{CAttempts} * std::max(TimeoutMs, 0);
  char Buffer[CReceiveChunk];
  int32_t EmptyReads = 0;
  while (FReceiveText.find("\r\n") == std::string::npos)
  {
    // The buffer holds no CR LF here. At the default limit a line of 8192 bytes with its CR LF
    // still passes, while 8192 bytes without one are refused; Room below keeps the buffer from
    // growing past the limit.
    if (static_cast<int32_t>(FReceiveText.size()) >= FLineLimit)
    {
      LogFmt(lsError, "[VPN-Init] ", FPeerAddress, ": chat line longer than ", FLineLimit, " bytes refused");
      FLineRefused = true;
      FReceiveText.clear();
      return Line;
    }
    if (Terminated() || DeadlinePassed())
      break;
    // Bytes the session has decrypted already are there without a wait.
    const int32_t Wait =
        FSocket->DecryptedCount() > 0 || FSocket->PushBackCount() > 0 ? WaitReady : WaitReadable(GiveUpAt);
    if (Wait == WaitFailed)
      break;
    if (Wait != WaitReady)
    {
      if (GetMonotonicMilliseconds() >= GiveUpAt)
        break;
      // The wait may also have ended through termination or the deadline; the checks at the top of
      // the loop tell.
      continue;
    }
    const int32_t Room =
        std::min<int32_t>(CReceiveChunk, FLineLimit - static_cast<int32_t>(FReceiveText.size()));
    const int32_t Got = FSocket->Recv(Buffer, Room);
    if (Got < 0 || FSocket->HasError())
      break;
    if (Got == 0)
    {
      // Readable without a byte of plaintext: part of a record, or the end
      // of the input, which stays readable.
      if (++EmptyReads >= CAttempts)
        break;
      continue;
    }
    // Only empty reads in a row count, so a record arriving in parts does not use up the allowance
    // over a long line.
    EmptyReads = 0;
    FReceiveText.append(Buffer, static_cast<size_t>(Got));
    TraceLine(std::string(Buffer, static_cast<size_t>(Got)));
  }
  // Also reached after a break. Unfinished bytes then stay buffered and the caller gets an empty
  // line. "AB\r\nC" gives "AB\r\n" and keeps "C".
  size_t End = FReceiveText.find("\r\n");
  if (End != std::string::npos)
  {
    Line = FReceiveText.substr(0, End + 2);
    FReceiveText.erase(0, End + 2);
  }
  return Line;
}

bool TCorvaChatThread::DeadlinePassed() const
{
  return FDeadlineMs > 0 && GetMonotonicMilliseconds() >= FDeadlineMs;
}

int32_t TCorvaChatThread::WaitReadable(int64_t GiveUpAtMs)
{
  // In short slices, so that a stopping service does not wait for a peer
  // that says nothing.
  constexpr int64_t Slice = 250;
  // The earlier bound wins. With 600 ms left and a silent peer the slices are about 250, 250 and
  // 100 ms; with no time left the result is WaitTimeout without a poll.
  const int64_t Until = FDeadlineMs > 0 ? std::min(GiveUpAtMs, FDeadlineMs) : GiveUpAtMs;
  int32_t Wait = WaitTimeout;
  for (int64_t Left = Until - GetMonotonicMilliseconds(); Left > 0 && !Terminated();
       Left = Until - GetMonotonicMilliseconds())
  {
    Wait = WaitForFd(FSocket->Handle(), static_cast<int32_t>(std::min(Left, Slice)), false);
    if (Wait == WaitReady || Wait == WaitFailed)
      break;
  }
  return Wait;
}

std::string TCorvaChatThread::ReadLine(int32_t TimeoutMs)
{
  std::string Line = ReceiveLine(TimeoutMs);
  auto First = std::find_if_not(Line.begin(), Line.end(), IsBlankOrControl);
  auto Last = std::find_if_not(Line.rbegin(), Line.rend(), IsBlankOrControl).base();
  // In an all-blank line First ends up behind Last, and a string built from that range would be
  // invalid. A bare CR LF therefore reads as empty, just like a time-out.
  std::string Trimmed = First < Last ? std::string(First, Last) : std::string();
  TraceLine("<- " + Trimmed);
  return Trimmed;
}

bool TCorvaChatThread::SendLine(std::string_view Text, int32_t TimeoutMs)
{
  std::string Line(Text);
  TraceLine("-> " + Line);
  Line += "\r\n";
  return FSocket && FSocket->SendWithTimeout(Line.data(), static_cast<int32_t>(Line.size()), TimeoutMs) > 0;
}

void TCorvaChatThread::SendOK(std::string_view Text)
{
  SendLine("+OK " + std::string(Text), CReplyTimeoutMs);
}

void TCorvaChatThread::SendError(std::string_view Text)
{
  SendLine("-ERROR " + std::string(Text), CReplyTimeoutMs);
  ++FErrorCount;
}

void TCorvaChatThread::SendValue(std::string_view Text)
{
  // A line break inside a single line would look like the end of the line to the peer and upset
  // the announced count, so such a text is split first.
  if (Text.find_first_of("\r\n") != std::string_view::npos)
    SendLines(SplitLines(Text));
  else if (!Text.empty())
  {
    SendLine("+OK 1 line following", CReplyTimeoutMs);
    SendLine(Text, CReplyTimeoutMs);
  }
  else
    SendLine("+OK 0 lines following", CReplyTimeoutMs);
}

void TCorvaChatThread::SendLines(const std::vector<std::string>& Lines)
{
  SendLine("+OK " + std::to_string(Lines.size()) + " lines following", CReplyTimeoutMs);
  for (const auto& Line : Lines)
    SendLine(Line, CReplyTimeoutMs);
}

void TCorvaChatThread::SendText(std::string_view Text)
{
  // Keeps the multi-line form even for a text of one line, unlike SendValue.
  SendLines(SplitLines(Text));
}

std::string GetChatCommand(std::string_view Line)
{
  size_t Blank = Line.find(' ');
  // Only a space separates, not a tab. "login Bob x" gives the command "LOGIN" and the arguments
  // "Bob x", their case kept; a line starting with a space is all command and has no arguments.
  if (Blank == std::string_view::npos || Blank == 0)
    return Upper(Line);
  return Upper(Line.substr(0, Blank));
}

std::string GetChatArguments(std::string_view Line)
{
  size_t Blank = Line.find(' ');
  if (Blank == std::string_view::npos || Blank == 0)
    return {};
  return std::string(Line.substr(Blank + 1));
}

} // namespace corvalin
