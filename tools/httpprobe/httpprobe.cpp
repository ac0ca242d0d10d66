// corvalin-httpprobe: a small web server over the HTTP message layer, so the
// integration tests can drive THTTPConnection with real clients (curl,
// python raw sockets) before the web server itself exists. Never part of
// the daemon; it runs inside the sandbox only.
//
//   corvalin-httpprobe ADDRESS PORT UPLOAD-DIR MEMORY-LIMIT-MB
//
// Prints "listening on ADDRESS:PORT" once bound, then serves connections one
// after the other (keep-alive and pipelining included) until killed:
//   /upload  a multipart form's file: JSON with the field "field", the file's
//            name, size, SHA-1, road ("memory" or "file") and file mode
//   /body    the raw body: JSON with its size and SHA-1
//   /form    the parameters as JSON
// and 404 for anything else.
#include "foundation/hextext.h"
#include "foundation/sha1.h"
#include "foundation/tcpsocket.h"
#include "httpserver/httpconnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{

using namespace corvalin;

std::string JSONText(const std::string& Text)
{
  std::string Out = "\"";
  for (const char C : Text)
  {
    if (C == '"' || C == '\\')
      Out += '\\';
    if (static_cast<unsigned char>(C) < 0x20)
    {
      char Escape[8];
      std::snprintf(Escape, sizeof(Escape), "\\u%04x", C);
      Out += Escape;
      continue;
    }
    Out += C;
  }
  return Out + "\"";
}

std::string SHA1Hex(TStream& Stream)
{
  TSHA1Context Context;
  char Buffer[65536];
  Stream.Seek(0, soBeginning);
  for (int64_t Got; (Got = Stream.Read(Buffer, sizeof(Buffer))) > 0;)
    SHA1Input(Context, Buffer, static_cast<size_t>(Got));
  uint8_t Digest[SHA1HashSize];
  SHA1Result(Context, Digest);
  return StringToHex(std::string(reinterpret_cast<char*>(Digest), SHA1HashSize));
}

void Upload(THTTPConnection& C, const std::string& Directory, int32_t MemoryLimitMB)
{
  const std::string Field = C.GetParameters().Value("field");
  std::string FileName;
  auto Stream = C.ReceiveUploadStream(Directory, 0, FileName, MemoryLimitMB);
  if (!Stream)
  {
    if (!C.HeadSent())
      C.SendError("No file was uploaded.", 400);
    return;
  }
  std::string Mode = "none";
  struct stat Info;
  if (!FileName.empty() && ::stat(FileName.c_str(), &Info) == 0)
  {
    char Octal[8];
    std::snprintf(Octal, sizeof(Octal), "%o", Info.st_mode & 0777);
    Mode = Octal;
  }
  C.SendJSON("{\"field\":" + JSONText(Field) + ",\"name\":" + JSONText(C.UploadFileName()) +
                 ",\"size\":" + std::to_string(Stream->Size()) + ",\"sha1\":\"" + SHA1Hex(*Stream) +
                 "\",\"road\":\"" + (FileName.empty() ? "memory" : "file") + "\",\"mode\":\"" + Mode + "\"}",
             200);
  if (!FileName.empty())
    ::unlink(FileName.c_str());
}

void Body(THTTPConnection& C)
{
  std::string Received;
  if (!C.ReceiveBody(Received, 512LL * 1048576))
    return;
  TMemoryStream Stream(std::move(Received));
  C.SendJSON("{\"size\":" + std::to_string(Stream.Size()) + ",\"sha1\":\"" + SHA1Hex(Stream) + "\"}", 200);
}

void Form(THTTPConnection& C)
{
  const THTTPParameterList& Parameters = C.GetParameters();
  if (C.HeadSent())
    return;
  std::string JSON = "{";
  for (int32_t i = 0; i < Parameters.Count(); ++i)
    JSON += (i ? "," : "") + JSONText(Parameters.Name(i)) + ":" + JSONText(Parameters.ValueAt(i));
  C.SendJSON(JSON + "}", 200);
}

// Ends the sending side and reads what the client still sends for a moment
// before closing, so that closing with unread bytes (a refused head or body)
// does not reset the connection before the client has read the reply.
void LingeringClose(TTCPSocket& Socket, THTTPByteStream& Stream)
{
  Socket.Shutdown(2);
  char Buffer[65536];
  for (int Round = 0; Round < 20 && Stream.Receive(Buffer, sizeof(Buffer), 50) >= 0; ++Round)
  {
  }
}

void ServeRequests(THTTPByteStream& Stream, const std::string& Directory, int32_t MemoryLimitMB)
{
  std::string Pending;
  for (;;)
  {
    THTTPConnection C(Stream, nullptr);
    if (!Pending.empty())
      C.Feed(Pending.data(), static_cast<int32_t>(Pending.size()));
    const THeadVerdict Verdict = C.ReceiveHead(10000);
    if (Verdict == hvReply)
      C.SendError("The request was refused.", C.Status());
    if (Verdict != hvAccepted)
      return;
    if (!C.ParseRequestURI(false, C.Request().Get(rfHost), C.Target(), Directory))
    {
      C.SendError("The path is not acceptable.", 400);
      return;
    }
    if (!C.ReceiveBodyPrefix(16384))
      return;
    if (C.Path() == "/upload")
      Upload(C, Directory, MemoryLimitMB);
    else if (C.Path() == "/body")
      Body(C);
    else if (C.Path() == "/form")
      Form(C);
    else
      C.SendError("Nothing here.", 404);
    if (C.ConnectionMode() != cmKeepAlive)
      return;
    Pending = C.LineCollector().TakeExcess();
  }
}

void Serve(int Descriptor, const std::string& Directory, int32_t MemoryLimitMB)
{
  TTCPSocket Socket(Descriptor);
  TSocketByteStream Stream(Socket);
  ServeRequests(Stream, Directory, MemoryLimitMB);
  LingeringClose(Socket, Stream);
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 5)
  {
    std::fprintf(stderr, "usage: %s ADDRESS PORT UPLOAD-DIR MEMORY-LIMIT-MB\n", argv[0]);
    return 2;
  }
  const int Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int On = 1;
  ::setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On));
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &Address.sin_addr) != 1 ||
      ::bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
      ::listen(Listener, 16) != 0)
  {
    std::perror("bind");
    return 1;
  }
  std::printf("listening on %s:%s\n", argv[1], argv[2]);
  std::fflush(stdout);
  for (;;)
  {
    const int Client = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (Client > 0)
      Serve(Client, argv[3], std::atoi(argv[4]));
  }
}
