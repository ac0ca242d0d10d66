// A request head comes from any client: the line collector must keep its
// bounds whatever arrives and however it is cut, the request line and the
// header fields are parsed or refused with their status, and whatever the
// verdict the reply that follows stays well-formed.
//
// Input: one byte choosing the size of the pieces the stream hands out,
// then the bytes of the connection.
#include "httpserver/httpconnection.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  const int32_t Piece = 1 + Data[0] * 37;
  corvalin::TStringByteStream Stream(std::string(reinterpret_cast<const char*>(Data) + 1, Size - 1), Piece);
  corvalin::THTTPConnection Connection(Stream, nullptr);
  Connection.SetReceiveWait(0, 1);
  const corvalin::THeadVerdict Verdict = Connection.ReceiveHead(1);
  const corvalin::TLineCollector& Collector = Connection.LineCollector();
  if (Collector.LineCount() > corvalin::TLineCollector::MaxLines)
    __builtin_trap();
  if (Collector.HeadError() != 0 && Collector.HeadError() != 414 && Collector.HeadError() != 431)
    __builtin_trap();
  switch (Verdict)
  {
  case corvalin::hvAccepted:
  {
    if (Connection.Method().empty() || Connection.Target().empty())
      __builtin_trap();
    Connection.ReceiveBodyPrefix(16384);
    if (Collector.FramingSet() && !Collector.Chunked() && Collector.BodyReceived() > Collector.BodyLength())
      __builtin_trap();
    if (Connection.ParseRequestURI(false, Connection.Request().Get(corvalin::rfHost), Connection.Target(),
                                   "/w"))
    {
      const std::string& Path = Connection.Path();
      if (Path.empty() || Path[0] != '/' || Path.find("..") != std::string::npos)
        __builtin_trap();
    }
    Connection.CheckAcceptGzip();
    Connection.GetCookies();
    Connection.SendJSON("{}", 200);
    break;
  }
  case corvalin::hvReply:
    if (Connection.Status() < 400)
      __builtin_trap();
    Connection.SendError("refused", Connection.Status());
    break;
  default:
    break;
  }
  // Whatever was written is one head (or none) with no field that the
  // client's bytes could have split.
  const std::string& Out = Stream.Output();
  if (!Out.empty() && !Out.starts_with("HTTP/1.1 "))
    __builtin_trap();
  const size_t HeadEnd = Out.find("\r\n\r\n");
  if (!Out.empty() && HeadEnd == std::string::npos)
    __builtin_trap();
  for (size_t i = 0; i < HeadEnd && i < Out.size(); ++i)
    if ((Out[i] == '\n' && (i == 0 || Out[i - 1] != '\r')) || (Out[i] == '\r' && Out[i + 1] != '\n'))
      __builtin_trap();
  return 0;
}
