// Parameters and bodies come from any client: the query, URL-encoded and
// multipart forms (fields, then the file's upload) and raw bodies, framed
// by a length or by chunks, must be read within their bounds, and what
// reaches the parameters never holds a name over the limit or markup.
//
// Input: one byte of switches (bits 0-1 the content type: URL-encoded,
// multipart, other, none; bit 2 chunked framing, the body then being the
// chunked bytes as given; bit 3 the parameter filter off; bits 4-7 the piece
// size), then the query up to the first LF, then the body.
#include "httpserver/httpconnection.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace
{

// Bytes a request line cannot carry are sent escaped.
std::string QueryText(std::string_view Raw)
{
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  for (const char C : Raw)
  {
    const auto B = static_cast<unsigned char>(C);
    if (B <= 0x20 || B >= 0x7F || C == '#')
    {
      Out += '%';
      Out += Hex[B >> 4];
      Out += Hex[B & 15];
    }
    else
      Out += C;
  }
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  const uint8_t Switches = Data[0];
  std::string_view Rest(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  const size_t LineEnd = Rest.find('\n');
  const std::string_view Query = Rest.substr(0, LineEnd);
  const std::string_view Body =
      LineEnd == std::string_view::npos ? std::string_view() : Rest.substr(LineEnd + 1);
  static const char* const Types[] = {"application/x-www-form-urlencoded; charset=UTF-8",
                                      "multipart/form-data; boundary=Bnd", "application/octet-stream", ""};
  std::string Request = "POST /exec?" + QueryText(Query) + " HTTP/1.1\r\n";
  if (*Types[Switches & 3] != '\0')
    Request += std::string("Content-Type: ") + Types[Switches & 3] + "\r\n";
  if (Switches & 4)
    Request += "Transfer-Encoding: chunked\r\n";
  else
    Request += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
  Request += "\r\n";
  Request += Body;

  corvalin::TStringByteStream Stream(std::move(Request), 1 + (Switches >> 4) * 997);
  corvalin::THTTPConnection Connection(Stream, nullptr);
  Connection.SetReceiveWait(0, 1);
  if (Connection.ReceiveHead(1) != corvalin::hvAccepted)
    return 0;
  if (!Connection.ParseRequestURI(false, "h", Connection.Target(), "/w"))
    return 0;
  Connection.SetParameterFilter((Switches & 8) == 0);
  const corvalin::THTTPParameterList& Parameters = Connection.GetParameters();
  if (Parameters.Count() > corvalin::THTTPParameterList::MaxEntries)
    __builtin_trap();
  for (int32_t i = 0; i < Parameters.Count(); ++i)
  {
    if (Parameters.Name(i).size() > corvalin::THTTPConnection::DefaultMaxParameterLength)
      __builtin_trap();
    if ((Switches & 8) == 0 && Parameters.Text(i).find_first_of("<>") != std::string::npos)
      __builtin_trap();
  }
  if (Connection.HasUpload())
  {
    const std::string& Name = Connection.UploadFileName();
    if (Name.empty() || Name == "." || Name == ".." || Name.find_first_of("/\\") != std::string::npos ||
        Name.find('\0') != std::string::npos)
      __builtin_trap();
    std::string FileName;
    // Memory only: a fuzzer writes no files.
    auto Upload = Connection.ReceiveUploadStream("/nonexistent", 1 << 20, FileName, 64);
    if (Upload && (Upload->Size() > (1 << 20) || !FileName.empty()))
      __builtin_trap();
  }
  std::string Raw;
  if (Connection.ReceiveBody(Raw, 1 << 20) && Raw.size() > (1 << 20))
    __builtin_trap();
  Connection.SendJSON("{}", 200);
  return 0;
}
