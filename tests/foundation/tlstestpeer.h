// Helpers of the TLS tests: throwaway certificates made with the openssl
// tool in a temporary folder, and the openssl tool's own TLS server and
// client as peers on loopback. Every peer runs under `timeout`, is killed when
// its object goes, and every wait for it has a deadline.
#pragma once

#include "foundation/memorycertstorage.h"
#include "foundation/tcpsocket.h"
#include "tests/support/capturelog.h"
#include "tests/support/tempfolder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvalin::test
{

inline std::string ReadWholeFile(const std::filesystem::path& Path)
{
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

// A child process with its standard input on one pipe and its standard and
// error output on another.
class TPeerProcess
{
public:
  explicit TPeerProcess(const std::vector<std::string>& Arguments, int LifetimeSeconds = 60)
  {
    int In[2];
    int Out[2];
    if (pipe2(In, O_CLOEXEC) != 0 || pipe2(Out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> Command = {"timeout", std::to_string(LifetimeSeconds)};
    Command.insert(Command.end(), Arguments.begin(), Arguments.end());
    std::vector<char*> Argv;
    for (auto& A : Command)
      Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, In[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], 2);
    int Result = posix_spawnp(&FPid, "timeout", &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    close(In[0]);
    close(Out[1]);
    FStdin = In[1];
    FStdout = Out[0];
    fcntl(FStdout, F_SETFL, O_NONBLOCK);
    if (Result != 0)
    {
      FPid = -1;
      throw std::runtime_error("spawn failed");
    }
  }

  ~TPeerProcess()
  {
    CloseStdin();
    if (FPid > 0)
    {
      kill(FPid, SIGTERM);
      if (!WaitExit(5000))
      {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
      }
    }
    close(FStdout);
  }

  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  void Write(const std::string& Text)
  {
    if (FStdin >= 0 && write(FStdin, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size()))
      throw std::runtime_error("write to peer failed");
  }

  void CloseStdin()
  {
    if (FStdin >= 0)
      close(FStdin);
    FStdin = -1;
  }

  // True once Done holds for the output; false when the deadline passes or
  // the output ends first.
  template <typename TPredicate>
  bool WaitUntil(TPredicate Done, int TimeoutMs = 10000)
  {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done(FOutput))
    {
      auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0 || !ReadSome(static_cast<int>(Left.count())))
        return Done(FOutput);
    }
    return true;
  }

  bool WaitForOutput(const std::string& Text, int TimeoutMs = 10000)
  {
    return WaitUntil([&Text](const std::string& Out) { return Out.find(Text) != std::string::npos; },
                     TimeoutMs);
  }

  // Reads until the output ends (the process closed it) or the deadline.
  const std::string& DrainOutput(int TimeoutMs = 10000)
  {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;)
    {
      auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0 || !ReadSome(static_cast<int>(Left.count())))
        return FOutput;
    }
  }

  bool WaitExit(int TimeoutMs)
  {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < Deadline)
    {
      pid_t Done = waitpid(FPid, nullptr, WNOHANG);
      if (Done == FPid || Done < 0)
      {
        FPid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  const std::string& Output() const { return FOutput; }

private:
  // False at the end of the output or when nothing came in time.
  bool ReadSome(int TimeoutMs)
  {
    pollfd P{FStdout, POLLIN, 0};
    if (poll(&P, 1, TimeoutMs) <= 0)
      return false;
    char Buffer[4096];
    ssize_t N = read(FStdout, Buffer, sizeof Buffer);
    if (N <= 0)
      return N < 0 && errno == EAGAIN;
    FOutput.append(Buffer, static_cast<size_t>(N));
    return true;
  }

  pid_t FPid = -1;
  int FStdin = -1;
  int FStdout = -1;
  std::string FOutput;
};

// Self-signed RSA certificates made for one test, each on first use:
// "server" (CN server.test, the default), "alt" (alt.test, for server-name
// tests) and "client" (client.test).
class TTestCertificates
{
public:
  std::string CertPath(const std::string& Name) const { return Made(Name, ".pem"); }
  std::string KeyPath(const std::string& Name) const { return Made(Name, ".key"); }

  // Loads certificate and key of Name into Storage.
  void LoadInto(TElMemoryCertStorage& Storage, const std::string& Name) const
  {
    if (Storage.LoadFromBufferPEM(ReadWholeFile(CertPath(Name)), ReadWholeFile(KeyPath(Name))) != 1)
      throw std::runtime_error("certificate did not load");
  }

private:
  std::string Made(const std::string& Name, const char* Extension) const
  {
    std::string Cert = (FDir.Path() / (Name + ".pem")).string();
    std::string Key = (FDir.Path() / (Name + ".key")).string();
    if (!std::filesystem::exists(Cert))
    {
      TPeerProcess Make({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                         "/CN=" + Name + ".test", "-keyout", Key, "-out", Cert});
      Make.CloseStdin();
      Make.DrainOutput(30000);
      if (!Make.WaitExit(30000) || !std::filesystem::exists(Cert))
        throw std::runtime_error("openssl req failed: " + Make.Output());
    }
    return std::string(Extension) == ".pem" ? Cert : Key;
  }

  TTempFolder FDir;
};

// `openssl s_server` on a free loopback port, its standard input held open
// so that it keeps serving.
class TOpenSSLServer
{
public:
  TOpenSSLServer(const TTestCertificates& Certificates, const std::vector<std::string>& Options)
      : TOpenSSLServer(Certificates.CertPath("server"), Certificates.KeyPath("server"), Options)
  {
  }

  TOpenSSLServer(const std::string& CertPath, const std::string& KeyPath,
                 const std::vector<std::string>& Options)
  {
    std::vector<std::string> Arguments = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                          "-cert",   CertPath,   "-key",    KeyPath};
    Arguments.insert(Arguments.end(), Options.begin(), Options.end());
    FProcess = std::make_unique<TPeerProcess>(Arguments);
    auto Listening = [](const std::string& Out)
    {
      size_t Line = Out.find("ACCEPT");
      return Line != std::string::npos && Out.find('\n', Line) != std::string::npos;
    };
    if (!FProcess->WaitUntil(Listening, 60000))
      throw std::runtime_error("s_server did not start: " + FProcess->Output());
    const std::string& Out = FProcess->Output();
    size_t End = Out.find('\n', Out.find("ACCEPT"));
    size_t Colon = Out.rfind(':', End);
    FPort = static_cast<uint16_t>(std::stoi(Out.substr(Colon + 1, End - Colon - 1)));
  }

  uint16_t Port() const { return FPort; }
  TPeerProcess& Process() { return *FProcess; }

private:
  std::unique_ptr<TPeerProcess> FProcess;
  uint16_t FPort = 0;
};

// `openssl s_client` with Options, connecting to 127.0.0.1:Port.
inline std::unique_ptr<TPeerProcess> StartOpenSSLClient(uint16_t Port,
                                                        const std::vector<std::string>& Options)
{
  std::vector<std::string> Arguments = {"openssl", "s_client", "-connect",
                                        "127.0.0.1:" + std::to_string(Port)};
  Arguments.insert(Arguments.end(), Options.begin(), Options.end());
  return std::make_unique<TPeerProcess>(Arguments);
}

// A listening socket on 127.0.0.1 with a port the kernel picks.
class TLoopbackListener
{
public:
  TLoopbackListener()
  {
    FDescriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    if (bind(FDescriptor, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(FDescriptor, 8) != 0 ||
        getsockname(FDescriptor, reinterpret_cast<sockaddr*>(&A), &L) != 0)
      throw std::runtime_error("listen failed");
    FPort = ntohs(A.sin_port);
  }
  ~TLoopbackListener() { close(FDescriptor); }
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  uint16_t Port() const { return FPort; }
  // The accepted descriptor, or -1 when nobody came within TimeoutMs.
  int Accept(int TimeoutMs = 10000)
  {
    pollfd P{FDescriptor, POLLIN, 0};
    if (poll(&P, 1, TimeoutMs) <= 0)
      return -1;
    return accept4(FDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
  }

private:
  int FDescriptor = -1;
  uint16_t FPort = 0;
};

// A blocking socket connected to 127.0.0.1:Port whose reads and writes give
// up after 10 s, so that a silent peer cannot hang a test.
inline int ConnectLoopback(uint16_t Port)
{
  int Descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  timeval Limit{10, 0};
  setsockopt(Descriptor, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
  setsockopt(Descriptor, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
  if (connect(Descriptor, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
  {
    close(Descriptor);
    return -1;
  }
  return Descriptor;
}

inline void LimitBlocking(int Descriptor)
{
  timeval Limit{10, 0};
  setsockopt(Descriptor, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
  setsockopt(Descriptor, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
}

// Reads from Socket until Text has come, the socket fails, or a few reads in
// a row bring nothing (each may block up to the socket's 10 s limit).
inline std::string ReadUntil(TTCPSocket& Socket, const std::string& Text)
{
  std::string Got;
  char Buffer[4096];
  for (int Empty = 0; Got.find(Text) == std::string::npos && Empty < 3;)
  {
    int32_t N = Socket.Recv(Buffer, sizeof Buffer);
    if (N > 0)
      Got.append(Buffer, static_cast<size_t>(N));
    else if (Socket.HasError())
      break;
    else
      ++Empty;
  }
  return Got;
}

// The captured lines at Error or above (the once-per-process notes on suites
// the library lacks are warnings).
inline std::vector<std::string> ErrorMessages(const TCaptureLog& Capture)
{
  std::vector<std::string> Errors;
  for (const auto& [Severity, Message] : Capture.Entries())
    if (Severity <= lsError)
      Errors.push_back(Message);
  return Errors;
}

} // namespace corvalin::test
