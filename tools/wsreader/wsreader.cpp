// The websocket reader of bench/wspush.py: opens many websockets over TLS
// and counts a probe text in what the servers send, so that the reading side
// of the benchmark costs one decryption and one search per read instead of a
// websocket library's work per message. Server frames are unmasked, so the
// probe text is found where it stands in the decrypted bytes (also across two
// reads); frames are never parsed.
//
//   corvalin-wsreader PROBE_TEXT
//
// stdin, one line each:
//   target HOST PORT SOURCE PATH [SUBPROTOCOL]   a websocket to open ("-" for
//                                                any source address)
//   open                   opens them all, answers "ready N"
//   mark                   answers the probe texts each socket received so far
//                          (a JSON list), and starts keeping receipt times
//   times [K0,K1,...]      once every socket has more than K[i] texts, or 10 s
//                          passed: the CLOCK_MONOTONIC time (seconds) at which
//                          socket i received text K[i], null where none came
//   count                  "TOTAL ENDED": texts received, websockets the
//                          server ended
//   quit
// Every 10 s each websocket sends an unsolicited empty pong so that the
// server sees a live client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Monotonic time, so that setting the system clock moves neither the deadlines nor the receipt
// times, and another process on the same machine can compare the times with its own
// CLOCK_MONOTONIC readings.
double Now()
{
  timespec Time{};
  clock_gettime(CLOCK_MONOTONIC, &Time);
  return static_cast<double>(Time.tv_sec) + static_cast<double>(Time.tv_nsec) / 1e9;
}

struct TTarget
{
  std::string Host, Port, Source, Path, Subprotocol;
};

// One websocket, at the same index as its target. Open fills it, ReadSocket reads it and Count
// keeps its totals. Descriptor and TLS object are kept after the websocket has ended and are
// released at the end of Run.
struct TSocket
{
  int Descriptor = -1;
  SSL* TLS = nullptr;
  // Last bytes of the stream, fewer than the probe has, which Count puts in front of the next
  // read. Between Open and OpenAll it holds whatever followed the reply's head instead, at
  // whatever length.
  std::string Tail;
  uint64_t Count = 0;
  bool Ended = false;
  // (texts so far, time) after each read that brought some, while marking.
  std::vector<std::pair<uint64_t, double>> Marks;
};

[[noreturn]] void Fail(const std::string& Text)
{
  std::fprintf(stderr, "corvalin-wsreader: %s\n", Text.c_str());
  std::exit(1);
}

// Takes three bytes at a time as one 24-bit word and writes it as four digits of six bits, with
// "=" where the input has run out. The single byte 0x4D gives the word 0x4D0000, the digits 19 and
// 16, and so "TQ==".
std::string Base64(const unsigned char* Bytes, size_t Length)
{
  static const char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out;
  for (size_t Index = 0; Index < Length; Index += 3)
  {
    const uint32_t Word = (static_cast<uint32_t>(Bytes[Index]) << 16) |
                          (Index + 1 < Length ? static_cast<uint32_t>(Bytes[Index + 1]) << 8 : 0) |
                          (Index + 2 < Length ? static_cast<uint32_t>(Bytes[Index + 2]) : 0);
    Out += Digits[(Word >> 18) & 63];
    Out += Digits[(Word >> 12) & 63];
    Out += Index + 1 < Length ? Digits[(Word >> 6) & 63] : '=';
    Out += Index + 2 < Length ? Digits[Word & 63] : '=';
  }
  return Out;
}

// A blocking connect, handshake and upgrade, then the socket goes
// non-blocking. False (to be tried again) when the server turned it away.
bool Open(SSL_CTX* Context, const TTarget& Target, TSocket& Socket, std::string& Error)
{
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Found = nullptr;
  // A name that does not resolve ends the program at once, while the failures that go through
  // GiveUp are tried again by OpenAll. Only the first address found is used.
  if (getaddrinfo(Target.Host.c_str(), Target.Port.c_str(), &Hints, &Found) != 0 || Found == nullptr)
    Fail("cannot resolve " + Target.Host);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Guard(Found, freeaddrinfo);
  const int Descriptor = socket(Found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Descriptor < 0)
    Fail("socket: " + std::string(strerror(errno)));
  // A source has to be an IPv4 address of this machine, so the target must then resolve to IPv4 as
  // well. Port 0 in Local leaves the choice of the local port to the kernel.
  if (Target.Source != "-")
  {
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    if (inet_pton(AF_INET, Target.Source.c_str(), &Local.sin_addr) != 1 ||
        bind(Descriptor, reinterpret_cast<sockaddr*>(&Local), sizeof(Local)) != 0)
      Fail("cannot bind to " + Target.Source);
  }
  const int One = 1;
  setsockopt(Descriptor, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
  // Everything up to the reply is blocking, so these limits keep a silent server from holding up
  // OpenAll, and with it the whole command loop, for good.
  timeval Timeout{30, 0};
  setsockopt(Descriptor, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
  setsockopt(Descriptor, SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof(Timeout));
  // Declared ahead of GiveUp, which captures it by reference: it is null for a failed connect and
  // set for later failures. SSL_set_fd leaves the descriptor with the caller, so GiveUp has to
  // close it besides freeing the TLS object.
  SSL* TLS = nullptr;
  const auto GiveUp = [&](const std::string& Why)
  {
    Error = Why;
    if (TLS != nullptr)
      SSL_free(TLS);
    close(Descriptor);
    return false;
  };
  if (connect(Descriptor, Found->ai_addr, Found->ai_addrlen) != 0)
    return GiveUp("connect: " + std::string(strerror(errno)));
  TLS = SSL_new(Context);
  SSL_set_fd(TLS, Descriptor);
  SSL_set_tlsext_host_name(TLS, Target.Host.c_str());
  if (SSL_connect(TLS) != 1)
    return GiveUp("TLS handshake failed");
  // The protocol wants a fresh random 16-byte key for each connection; in Base64 it becomes 24
  // characters, the last two of them "==".
  unsigned char Key[16];
  RAND_bytes(Key, sizeof(Key));
  std::string Request =
      "GET " + Target.Path + " HTTP/1.1\r\nHost: " + Target.Host + ":" + Target.Port +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + Base64(Key, sizeof(Key)) +
      "\r\nSec-WebSocket-Version: 13\r\n";
  if (!Target.Subprotocol.empty())
    Request += "Sec-WebSocket-Protocol: " + Target.Subprotocol + "\r\n";
  Request += "\r\n";
  if (SSL_write(TLS, Request.data(), static_cast<int>(Request.size())) != static_cast<int>(Request.size()))
    return GiveUp("cannot send the upgrade");
  std::string Head;
  char Buffer[4096];
  // The head may arrive in several reads, and the last read may reach past the blank line into the
  // first frames, so the whole of it is kept until the end is found.
  while (Head.find("\r\n\r\n") == std::string::npos)
  {
    const int Count = SSL_read(TLS, Buffer, sizeof(Buffer));
    if (Count <= 0)
      return GiveUp("no reply to the upgrade");
    Head.append(Buffer, static_cast<size_t>(Count));
  }
  // A complete reply with another status is taken as final and ends the program; only a missing
  // reply counts as a failure worth another attempt.
  if (Head.compare(0, 13, "HTTP/1.1 101 ") != 0)
    Fail("the upgrade was refused: " + Head.substr(0, Head.find("\r\n")));
  // Frames that came with the reply's head are counted like any later byte.
  Socket.Tail = Head.substr(Head.find("\r\n\r\n") + 4);
  // From here on ReadSocket reads until nothing is left, which on a blocking descriptor would
  // stall the other websockets.
  fcntl(Descriptor, F_SETFL, fcntl(Descriptor, F_GETFL) | O_NONBLOCK);
  // The socket takes over descriptor and TLS object only on success. After a failed attempt it is
  // unchanged, so OpenAll can pass the same one again.
  Socket.Descriptor = Descriptor;
  Socket.TLS = TLS;
  return true;
}

class TReader
{
public:
  explicit TReader(std::string Probe) : FProbe(std::move(Probe)) {}

  // The single thread that does all the work: it waits for stdin and the websockets together,
  // handles what is ready, then looks after a pending "times" answer and the heartbeat. Opening
  // happens inside a command, so nothing else is served meanwhile.
  void Run()
  {
    SSL_CTX* Context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(Context, SSL_VERIFY_NONE, nullptr);
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    AddWatch(0, -1);
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    double NextHeartbeat = Now() + 10;
    while (!FQuit)
    {
      epoll_event Events[256];
      // The 100 ms limit lets the "times" deadline and the heartbeat be noticed while no input
      // comes.
      const int Count = epoll_wait(FEpoll, Events, 256, 100);
      for (int Index = 0; Index < Count; ++Index)
      {
        // The inverse of AddWatch: 0 is stdin, and 1 stands for FSockets[0].
        const int Which = Events[Index].data.u32 == 0 ? -1 : static_cast<int>(Events[Index].data.u32) - 1;
        if (Which < 0)
          ReadCommands(Context);
        else
          ReadSocket(FSockets[static_cast<size_t>(Which)]);
      }
      AnswerTimes(false);
      // The next heartbeat is reckoned from now and not from the missed due time, so a long "open"
      // is followed by one pong per websocket and not by a burst of them.
      if (Now() >= NextHeartbeat)
      {
        NextHeartbeat = Now() + 10;
        static const unsigned char Pong[] = {0x8A, 0x80, 1, 2, 3, 4};
        for (TSocket& Socket : FSockets)
          if (!Socket.Ended)
            SSL_write(Socket.TLS, Pong, sizeof(Pong));
      }
    }
    for (TSocket& Socket : FSockets)
    {
      if (Socket.TLS != nullptr)
        SSL_free(Socket.TLS);
      if (Socket.Descriptor >= 0)
        close(Socket.Descriptor);
    }
    SSL_CTX_free(Context);
  }

private:
  // The index is stored plus one, as the event data is unsigned and stdin is passed as -1. The
  // watch is level-triggered: epoll reports a descriptor again as long as bytes wait in the
  // kernel.
  void AddWatch(int Descriptor, int Index)
  {
    epoll_event Event{};
    Event.events = EPOLLIN;
    Event.data.u32 = static_cast<uint32_t>(Index + 1);
    epoll_ctl(FEpoll, EPOLL_CTL_ADD, Descriptor, &Event);
  }

  // Searches the kept tail and the new bytes as one piece. With the probe "abc", a read ending in
  // "ab" leaves "ab" as the tail, and a next read starting with "c" completes the text, which gets
  // the second read's time.
  void Count(TSocket& Socket, const char* Data, size_t Length, double When)
  {
    std::string Chunk = Socket.Tail;
    Chunk.append(Data, Length);
    uint64_t Found = 0;
    // Going on behind the text just found keeps the loop moving; this and the subtraction below
    // need a probe that is not empty, which main checks.
    for (size_t At = Chunk.find(FProbe); At != std::string::npos; At = Chunk.find(FProbe, At + FProbe.size()))
      ++Found;
    if (Found > 0)
    {
      Socket.Count += Found;
      if (FMarking)
        Socket.Marks.emplace_back(Socket.Count, When);
    }
    // One byte less than the probe: enough to complete a split text, too little to hold a whole
    // one that was already counted. A chunk shorter than that is kept entirely.
    const size_t Keep = std::min(Chunk.size(), FProbe.size() - 1);
    Socket.Tail = Chunk.substr(Chunk.size() - Keep);
  }

  // Reads until TLS has nothing more to give. Stopping earlier could leave decrypted bytes inside
  // the TLS object, where epoll does not see them, and their texts would wait for the next network
  // traffic.
  void ReadSocket(TSocket& Socket)
  {
    if (Socket.Ended)
      return;
    char Buffer[65536];
    for (;;)
    {
      const int Got = SSL_read(Socket.TLS, Buffer, sizeof(Buffer));
      if (Got > 0)
      {
        // The clock is read for each SSL_read, so texts that came in one read share one time.
        Count(Socket, Buffer, static_cast<size_t>(Got), Now());
        continue;
      }
      const int Error = SSL_get_error(Socket.TLS, Got);
      if (Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE)
        return;
      // An orderly close and an error are treated alike. The count and the marks stay, so the
      // websocket still takes part in the answers.
      Socket.Ended = true;
      // A closed connection stays readable, so with the watch left in place epoll_wait would
      // return at once on every turn.
      epoll_ctl(FEpoll, EPOLL_CTL_DEL, Socket.Descriptor, nullptr);
      // OpenSSL keeps one error queue per thread, and SSL_get_error consults it; an entry left
      // here could make the next websocket's plain "want read" look like a failure.
      ERR_clear_error();
      return;
    }
  }

  // Opens the targets one after the other and answers only when all are open, so the "ready" line
  // tells the benchmark that it may start sending.
  void OpenAll(SSL_CTX* Context)
  {
    FSockets.resize(FTargets.size());
    for (size_t Index = 0; Index < FTargets.size(); ++Index)
    {
      std::string Error;
      int Attempt = 0;
      while (!::Open(Context, FTargets[Index], FSockets[Index], Error))
      {
        // The waits grow by half a second: 0.5, 1, 1.5 and 2 s, and the fifth failure ends the
        // program.
        if (++Attempt == 5)
          Fail("cannot open websocket " + std::to_string(Index) + ": " + Error);
        usleep(static_cast<useconds_t>(500000 * Attempt));
      }
      AddWatch(FSockets[Index].Descriptor, static_cast<int>(Index));
      // The early bytes are taken out of Tail before they are counted, because Count puts Tail in
      // front of its data and would otherwise search them twice.
      const std::string Early = std::move(FSockets[Index].Tail);
      FSockets[Index].Tail.clear();
      Count(FSockets[Index], Early.data(), Early.size(), Now());
      // Records the handshake's reads decrypted already: epoll does not
      // tell of them.
      ReadSocket(FSockets[Index]);
    }
    Say("ready " + std::to_string(FSockets.size()));
  }

  // Called when "times" arrives and on each turn of Run. It does nothing until an answer is due,
  // then writes it, ends the marking and drops the marks; the next measurement starts with a new
  // "mark".
  void AnswerTimes(bool Force)
  {
    if (FWanted.empty())
      return;
    bool Done = Force || Now() >= FDeadline;
    if (!Done)
    {
      Done = true;
      // K counts from 0, so text K is there once Count is at least K + 1. An ended websocket is
      // not waited for, as its count can no longer grow.
      for (size_t Index = 0; Index < FSockets.size() && Index < FWanted.size(); ++Index)
        if (FSockets[Index].Count <= FWanted[Index] && !FSockets[Index].Ended)
          Done = false;
    }
    if (!Done)
      return;
    std::string Out = "[";
    for (size_t Index = 0; Index < FWanted.size(); ++Index)
    {
      if (Index > 0)
        Out += ", ";
      std::string Value = "null";
      if (Index < FSockets.size())
        for (const auto& [Texts, When] : FSockets[Index].Marks)
          if (Texts > FWanted[Index])
          {
            char Text[32];
            std::snprintf(Text, sizeof(Text), "%.6f", When);
            Value = Text;
            break;
          }
      Out += Value;
    }
    Say(Out + "]");
    FWanted.clear();
    FMarking = false;
    for (TSocket& Socket : FSockets)
      Socket.Marks.clear();
  }

  void Command(SSL_CTX* Context, const std::string& Line)
  {
    std::istringstream Words(Line);
    std::string Verb;
    Words >> Verb;
    if (Verb == "target")
    {
      TTarget Target;
      // The order of "target" lines sets the index used in all later lists. Without a fifth word
      // Subprotocol stays empty and Open leaves out its header.
      Words >> Target.Host >> Target.Port >> Target.Source >> Target.Path >> Target.Subprotocol;
      FTargets.push_back(Target);
    }
    else if (Verb == "open")
      OpenAll(Context);
    else if (Verb == "mark")
    {
      // Marking starts before the counts are answered, and nothing is read in between. A count of
      // 3 therefore means that K = 3 is the first text to get a time.
      FMarking = true;
      std::string Out = "[";
      for (size_t Index = 0; Index < FSockets.size(); ++Index)
        Out += (Index > 0 ? ", " : "") + std::to_string(FSockets[Index].Count);
      Say(Out + "]");
    }
    else if (Verb == "times")
    {
      // Turns the list into plain numbers between blanks: "[3,5]" becomes "3 5 ".
      std::string List = Line.substr(Line.find('[') + 1);
      for (char& Character : List)
        if (Character == ',' || Character == ']')
          Character = ' ';
      std::istringstream Numbers(List);
      FWanted.clear();
      for (uint64_t Value = 0; Numbers >> Value;)
        FWanted.push_back(Value);
      FDeadline = Now() + 10;
      // The texts may all have come before the question, in which case the answer need not wait
      // for the next turn.
      AnswerTimes(false);
    }
    else if (Verb == "count")
    {
      uint64_t Total = 0, Ended = 0;
      for (const TSocket& Socket : FSockets)
      {
        Total += Socket.Count;
        Ended += Socket.Ended ? 1 : 0;
      }
      Say(std::to_string(Total) + " " + std::to_string(Ended));
    }
    else if (Verb == "quit")
      FQuit = true;
  }

  void ReadCommands(SSL_CTX* Context)
  {
    char Buffer[65536];
    for (;;)
    {
      const ssize_t Got = read(0, Buffer, sizeof(Buffer));
      // End of input counts as "quit", so the reader does not outlive the benchmark that started
      // it.
      if (Got == 0)
      {
        FQuit = true;
        return;
      }
      if (Got < 0)
        return;
      FInput.append(Buffer, static_cast<size_t>(Got));
      // Handles complete lines only; a part of a line stays in FInput until the rest arrives.
      // Lines behind a "quit" are not carried out.
      for (size_t End = FInput.find('\n'); End != std::string::npos && !FQuit; End = FInput.find('\n'))
      {
        const std::string Line = FInput.substr(0, End);
        FInput.erase(0, End + 1);
        Command(Context, Line);
      }
    }
  }

  // Flushed at once, because stdout to a pipe is buffered and the other side waits for the answer
  // before it goes on.
  static void Say(const std::string& Text)
  {
    std::fputs((Text + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  const std::string FProbe;
  int FEpoll = -1;
  std::vector<TTarget> FTargets;
  std::vector<TSocket> FSockets;
  std::string FInput;
  // The K values of a pending "times"; empty means that no answer is owed, and FDeadline has a
  // meaning only while it is not.
  std::vector<uint64_t> FWanted;
  double FDeadline = 0;
  bool FMarking = false;
  bool FQuit = false;
};

} // namespace

int main(int Argc, char** Argv)
{
  if (Argc != 2 || std::strlen(Argv[1]) == 0)
  {
    std::fprintf(stderr, "usage: corvalin-wsreader PROBE_TEXT (commands on stdin)\n");
    return 2;
  }
  TReader(Argv[1]).Run();
  return 0;
}
