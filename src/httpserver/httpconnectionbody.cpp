// The request body side of THTTPConnection: reading the rest of a body from
// the stream, the raw body and the upload of a multipart form's file.
#include "httpserver/httpconnection.h"
#include "httpserver/uploadsink.h"

#include "foundation/tcpsocket.h"

#include <algorithm>

namespace corvalin
{

namespace
{

std::string_view BodyErrorText(int32_t Code)
{
  switch (Code)
  {
  case 408:
    return "The request body did not arrive in time.";
  case 413:
    return "The request body is larger than this request allows.";
  case 500:
    return "The request body could not be stored.";
  default:
    return "The request body is malformed.";
  }
}

} // namespace

void THTTPConnection::SetReceiveWait(int32_t WaitMs, int32_t StallLimit)
{
  // A wait of 0 polls without blocking; a limit of at least 1 lets one empty read end the body.
  FReceiveWaitMs = std::max(WaitMs, 0);
  FStallLimit = std::max(StallLimit, 1);
}

bool THTTPConnection::RequestBodyConsumed() const
{
  return FCollector.FramingSet() && FCollector.BodyComplete() && FCollector.BodyError() == 0 &&
         FBodyStatus == 0;
}

void THTTPConnection::DiscardUnreadBody(int64_t Limit, int64_t DeadlineMs)
{
  // A client still waiting for "100 Continue" has been told nothing yet, and a chunked body has no
  // known rest to hold against Limit.
  if (!FHeadSent || FAnswered || FStreamFailed || FBodyStatus != 0 || !FCollector.FramingSet() ||
      FCollector.Chunked() || FCollector.BodyComplete() || (FExpectContinue && !FContinueSent) ||
      FCollector.BodyLength() - FCollector.BodyReceived() > Limit)
    return;
  std::string Dropped;
  // Ends when the body is complete, since ReceiveMore then returns false. A failure here sends
  // nothing, because the head is already out.
  while (ReceiveMore(DeadlineMs))
    FCollector.TakeBody(Dropped);
}

void THTTPConnection::ContinueIfExpected()
{
  if (!FExpectContinue || FContinueSent || FHeadSent)
    return;
  // Marked before sending, so a failed send is not tried again.
  FContinueSent = true;
  constexpr std::string_view Interim = "HTTP/1.1 100 Continue\r\n\r\n";
  if (!FStream.SendAll(Interim.data(), static_cast<int64_t>(Interim.size())))
    FStreamFailed = true;
}

bool THTTPConnection::FailBody(int32_t Code)
{
  // The first failure's code stays, whatever fails later.
  if (FBodyStatus == 0)
    FBodyStatus = Code;
  if (!FHeadSent && !FAnswered && !FStreamFailed)
    SendError(BodyErrorText(Code), Code);
  // Set only after SendError, because replies are dropped once the exchange counts as answered.
  FAnswered = true;
  FConnectionMode = cmClose;
  return false;
}

bool THTTPConnection::ReceiveMore(int64_t DeadlineMs)
{
  // False also means that the body is complete, so callers test BodyComplete or BodyError to tell
  // the end from a failure.
  if (FAnswered || FStreamFailed || FCollector.BodyComplete())
    return false;
  if (FCollector.BodyError() != 0)
    return FailBody(FCollector.BodyError());
  ContinueIfExpected();
  EnsureReceiveBuffer();
  for (int32_t Empty = 0;;)
  {
    const int32_t Got = FStream.Receive(FReceiveBuffer.get(), ReceivePiece, FReceiveWaitMs);
    if (Got > 0)
    {
      FCollector.Feed(FReceiveBuffer.get(), Got);
      if (FCollector.BodyError() != 0)
        return FailBody(FCollector.BodyError());
      return true;
    }
    if (Got < 0)
      return FailBody(400); // the client ended the stream inside the body
    // Empty restarts with each call, so only reads without data in a row count: 300 waits of 100
    // ms make about 30 s.
    if (++Empty >= FStallLimit || (DeadlineMs >= 0 && FClock->Milliseconds() > DeadlineMs))
      return FailBody(408);
  }
}

void THTTPConnection::EnsureReceiveBuffer()
{
  // Not cleared: only what a read put there is ever used.
  if (!FReceiveBuffer)
    FReceiveBuffer = std::make_unique_for_overwrite<char[]>(ReceivePiece);
}

THeadVerdict THTTPConnection::ReceiveHead(int32_t IdleTimeoutMs, int32_t HeadTimeoutMs)
{
  EnsureReceiveBuffer();
  const int64_t Start = FClock->Milliseconds();
  while (!FCollector.HeadComplete() && FCollector.HeadError() == 0)
  {
    if (FCollector.ChannelGreeting())
      return hvChannelGreeting;
    const int64_t Elapsed = FClock->Milliseconds() - Start;
    // With 5000 ms idle and 15000 ms for the head, silence ends at 5000. If the first byte comes
    // at 4000, 11000 ms are left, because both bounds run from Start.
    const int64_t Left = (FFedBytes == 0 ? std::min(IdleTimeoutMs, HeadTimeoutMs) : HeadTimeoutMs) - Elapsed;
    if (Left <= 0)
      return RefuseHead(408);
    // Waiting no longer than Left keeps the last read from running past the time-out.
    const int32_t Got = FStream.Receive(FReceiveBuffer.get(), ReceivePiece,
                                        static_cast<int32_t>(std::min<int64_t>(FReceiveWaitMs, Left)));
    if (Got < 0)
      return hvClose;
    if (Got > 0)
      Feed(FReceiveBuffer.get(), Got);
  }
  // Asked again because the read that brought the greeting may also have ended the loop; ParseHead
  // would take that line for a request line.
  if (FCollector.ChannelGreeting())
    return hvChannelGreeting;
  return ParseHead();
}

bool THTTPConnection::ReceiveBodyPrefix(int64_t Limit, int64_t DeadlineMs)
{
  while (!FCollector.BodyComplete() && FCollector.BodyReceived() < Limit)
  {
    // ReceiveMore looks at the deadline only after an empty read, so a body arriving in small
    // pieces has to be timed here.
    if (DeadlineMs >= 0 && FClock->Milliseconds() > DeadlineMs)
      return FailBody(408);
    if (!ReceiveMore(DeadlineMs))
      return false;
  }
  return FBodyStatus == 0 && FCollector.BodyError() == 0;
}

std::unique_ptr<TTCPSocket> THTTPConnection::TakeSocket()
{
  // Clearing FOwnsSocket below makes a second call return nullptr.
  if (!FSocketTaker || !FOwnsSocket)
    return nullptr;
  FOwnsSocket = false;
  FConnectionMode = cmClose;
  return FSocketTaker();
}

bool THTTPConnection::ReceiveWholeBody(int64_t Maximum)
{
  // A declared length beyond the maximum is refused before any of it is
  // read; a chunked body only once it has grown beyond it.
  if (!FCollector.Chunked() && FCollector.BodyLength() > Maximum)
    return FailBody(413);
  while (!FCollector.BodyComplete())
  {
    if (FCollector.BodyReceived() > Maximum)
      return FailBody(413);
    if (!ReceiveMore())
      return false;
  }
  // The last piece can complete the body and exceed the maximum at once, which ends the loop
  // before its own test.
  if (FCollector.BodyReceived() > Maximum)
    return FailBody(413);
  return FBodyStatus == 0;
}

bool THTTPConnection::ReceiveBody(std::string& Body, int64_t MaxLength)
{
  const bool Complete = ReceiveWholeBody(MaxLength > 0 ? MaxLength : DefaultMaxBodyLength);
  Body.assign(RawBody());
  return Complete;
}

std::unique_ptr<TStream> THTTPConnection::ReceiveUploadStream(const std::string& Directory, int64_t MaxLength,
                                                              std::string& FileName, int32_t MemoryLimitMB)
{
  FileName.clear();
  GetParameters();
  if (!FUploadFound || FUploadTaken || FAnswered || FStreamFailed)
    return nullptr;
  // Set before the bytes leave the collector, so RawBody stops skipping the part's head and a
  // second call gets nothing.
  FUploadTaken = true;
  const int64_t Maximum = MaxLength > 0 ? MaxLength : DefaultMaxUploadLength;
  // The line break before the boundary belongs to the delimiter, so it never ends up in the file.
  const std::string Delimiter = "\r\n" + FBoundary;
  if (!FCollector.Chunked())
  {
    // The most the file can hold is what the declared length leaves after
    // the part's head and the closing delimiter; well beyond the maximum
    // it is refused before any of it is read (other parts may follow the
    // file, hence the margin).
    const int64_t Most = FCollector.BodyLength() - FUploadOffset - static_cast<int64_t>(Delimiter.size()) - 4;
    if (Most > Maximum + ReceivePiece)
    {
      FailBody(413);
      return nullptr;
    }
  }
  std::string Pending;
  FCollector.TakeBody(Pending);
  // The collector still holds the body from its first byte, fields and part head included; they
  // go, and what remains is file content.
  Pending.erase(0, std::min<size_t>(Pending.size(), static_cast<size_t>(FUploadOffset)));
  TUploadSink Sink(Directory, static_cast<int64_t>(std::max(MemoryLimitMB, 0)) * 1048576);
  std::string More;
  for (;;)
  {
    // With a delimiter of 20 bytes and 100 pending without a match, 81 are written and 19 wait, so
    // a delimiter split between two reads is still found.
    const size_t Found = Pending.find(Delimiter);
    // Without the delimiter, the last bytes may be its start: they wait.
    const size_t Usable = Found != std::string::npos           ? Found
                          : Pending.size() >= Delimiter.size() ? Pending.size() - (Delimiter.size() - 1)
                                                               : 0;
    // Tested before writing, so the sink never holds more than the maximum.
    if (Sink.Size() + static_cast<int64_t>(Usable) > Maximum)
    {
      FailBody(413);
      return nullptr;
    }
    if (!Sink.Write(Pending.data(), Usable))
    {
      FailBody(500);
      return nullptr;
    }
    Pending.erase(0, Usable);
    if (Found != std::string::npos)
      break;
    if (FCollector.BodyComplete())
    {
      // A body that ends without the delimiter was cut short or malformed, so nothing of it is
      // returned.
      FailBody(400); // the part never ends
      return nullptr;
    }
    if (!ReceiveMore())
      return nullptr;
    FCollector.TakeBody(More);
    Pending += More;
  }
  auto Result = Sink.Finish(FileName);
  if (!Result)
    FailBody(500);
  return Result;
}

} // namespace corvalin
