// A web client at the other end of a socket pair: the server end is the
// TTCPSocket a THTTPConnection is served on, the client end writes requests
// (from a thread of its own, so bodies larger than the socket's buffers
// flow while the connection reads) and reads replies.
#pragma once

#include "foundation/tcpsocket.h"
#include "httpserver/bytestream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvalin::test
{

// One reply as the client read it.
struct THTTPTestReply
{
  std::string StatusLine;
  int Status = 0;
  std::string Head;                          // status line and fields, up to the empty line
  std::map<std::string, std::string> Fields; // names as sent
  std::string Body;
};

class THTTPTestPeer
{
public:
  explicit THTTPTestPeer(int32_t SendTimeoutMs = TSocketByteStream::DefaultSendTimeoutMs)
  {
    int Fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fds) != 0)
      throw std::runtime_error("socketpair failed");
    FClient = Fds[0];
    FServer = std::make_unique<TTCPSocket>(Fds[1]);
    FStream = std::make_unique<TSocketByteStream>(*FServer, SendTimeoutMs);
  }
  ~THTTPTestPeer()
  {
    // A writer still blocked on a full socket (a test that failed before
    // reading everything) ends when the server end goes.
    CloseServer();
    JoinWriter();
    ::close(FClient);
  }
  THTTPTestPeer(const THTTPTestPeer&) = delete;
  THTTPTestPeer& operator=(const THTTPTestPeer&) = delete;

  THTTPByteStream& Stream() { return *FStream; }

  // Writes Bytes in the background; the previous write is finished first.
  // With CloseAfter the client's sending side ends after them.
  void Send(std::string Bytes, bool CloseAfter = false)
  {
    JoinWriter();
    FWriter = std::thread(
        [this, Bytes = std::move(Bytes), CloseAfter]()
        {
          size_t Done = 0;
          while (Done < Bytes.size())
          {
            const ssize_t Put = ::send(FClient, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
            if (Put <= 0)
              return; // the server end closed
            Done += static_cast<size_t>(Put);
          }
          if (CloseAfter)
            ::shutdown(FClient, SHUT_WR);
        });
  }
  void JoinWriter()
  {
    if (FWriter.joinable())
      FWriter.join();
  }
  // The server end goes away (as when the connection thread closes it).
  void CloseServer()
  {
    FStream.reset();
    FServer.reset();
  }

  // Up to Count bytes that arrive within TimeoutMs (fewer on time-out or end).
  std::string Read(size_t Count, int TimeoutMs = 5000)
  {
    std::string Got;
    char Buffer[65536];
    while (Got.size() < Count)
    {
      pollfd Poll{FClient, POLLIN, 0};
      if (::poll(&Poll, 1, TimeoutMs) <= 0)
        break;
      const ssize_t N = ::recv(FClient, Buffer, std::min(sizeof(Buffer), Count - Got.size()), 0);
      if (N <= 0)
        break;
      Got.append(Buffer, static_cast<size_t>(N));
    }
    return Got;
  }

  // One reply: its head, then as many body bytes as its Content-Length says.
  THTTPTestReply ReadReply(int TimeoutMs = 5000)
  {
    THTTPTestReply Reply;
    while (Reply.Head.find("\r\n\r\n") == std::string::npos)
    {
      const std::string Byte = Read(1, TimeoutMs);
      if (Byte.empty())
        return Reply;
      Reply.Head += Byte;
    }
    Reply.Head.resize(Reply.Head.size() - 2);
    size_t LineEnd = Reply.Head.find("\r\n");
    Reply.StatusLine = Reply.Head.substr(0, LineEnd);
    Reply.Status = std::atoi(Reply.StatusLine.substr(9, 3).c_str());
    while (LineEnd + 2 < Reply.Head.size())
    {
      const size_t Start = LineEnd + 2;
      LineEnd = Reply.Head.find("\r\n", Start);
      const std::string Line = Reply.Head.substr(Start, LineEnd - Start);
      const size_t Colon = Line.find(": ");
      Reply.Fields[Line.substr(0, Colon)] = Line.substr(Colon + 2);
    }
    const auto Length = Reply.Fields.find("Content-Length");
    if (Length != Reply.Fields.end())
      Reply.Body = Read(std::stoul(Length->second), TimeoutMs);
    return Reply;
  }

  // True when the server end has closed (nothing more arrives).
  bool ServerClosed(int TimeoutMs = 2000)
  {
    pollfd Poll{FClient, POLLIN, 0};
    if (::poll(&Poll, 1, TimeoutMs) <= 0)
      return false;
    char Byte;
    return ::recv(FClient, &Byte, 1, MSG_PEEK) == 0;
  }

private:
  int FClient = -1;
  std::unique_ptr<TTCPSocket> FServer;
  std::unique_ptr<TSocketByteStream> FStream;
  std::thread FWriter;
};

} // namespace corvalin::test
