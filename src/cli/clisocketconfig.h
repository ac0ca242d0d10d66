// The command line for local programs: a plain TCP listener on the loopback
// address and one session thread per connection, speaking a line protocol.
// The client sends command lines ended by a line feed; every command is
// answered by one reply, framed so that a client knows where it ends:
//   ERROR <code> <text>
//   OK <count> lines following; <message>   and <count> lines
//   OK 1 line following; <message>          and the one value line
//   STREAM <delimiter> is delimiter; <message>, free text, the delimiter line
// Every line the server sends ends with CR LF.
//
// The listener admits a bounded number of sessions (one more is told so,
// "ERROR 105", and closed); a session line may not grow past a bound (it is
// answered with an error); a session whose client does not take its replies
// within SendTimeoutMs ends. A session that ends (EXIT, refused logins, the
// login grace time, the idle limit) sends its last reply, then closes in
// order: the client reads that reply rather than a reset. Sessions are
// tracked: the listener's end stops them before the configuration they use
// goes.
#pragma once

#include "cli/cliconfig.h"
#include "cli/clilinebuffer.h"
#include "foundation/listenerthread.h"
#include "foundation/uniquedescriptor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

inline constexpr const char* CLISocketAddress = "127.0.0.1";
inline constexpr int32_t CLISocketPort = 5111;

class TCLISocketConfigThread : public TCLIConfigThread
{
public:
  static constexpr int32_t PollMs = 1000;
  static constexpr size_t ReceiveChunk = 512;
  static constexpr size_t SendChunk = 1024;
  static constexpr size_t MaxLineLength = 16384;
  static constexpr int32_t SendTimeoutMs = 30000;
  // After the last reply: how long the client's own close is waited for.
  static constexpr int32_t CloseWaitMs = 1000;

  // Owns Socket from here on; SessionCount (may be none) is lowered again
  // when the session is freed.
  TCLISocketConfigThread(TConfigurator& Configurator, TAdminSettings& AdminSettings, int Socket,
                         std::shared_ptr<std::atomic<int32_t>> SessionCount = nullptr);
  ~TCLISocketConfigThread() override;

protected:
  void Execute() override;
  bool ReadLine(std::string& Line) override;
  void SendError(int32_t Code) override;
  void SendRefusal(int32_t Code, const std::string& Reason) override;
  void SendLines(const std::string& Message, const std::vector<std::string>& Lines) override;
  void SendResult(const std::string& Message, const std::string& Value) override;
  void SendStreamStart(const std::string& Message) override;
  void SendRaw(const std::string& Text) override;
  void SendStreamEnd() override;

private:
  // The text in pieces; false (and the session's end requested) when a
  // piece could not be written.
  bool SendText(const std::string& Text);

  TCLILineBuffer FReceiveBuffer{MaxLineLength};
  TUniqueDescriptor FSocket;
  std::shared_ptr<std::atomic<int32_t>> FSessionCount;
  bool FPeerClosed = false;
};

class TCLISocketConfigListenerThread : public TListenerThread
{
public:
  static constexpr int32_t DefaultMaxSessions = 16;

  TCLISocketConfigListenerThread(TConfigurator& Configurator, TAdminSettings& AdminSettings,
                                 int32_t MaxSessions = DefaultMaxSessions);
  ~TCLISocketConfigListenerThread() override;

  int32_t SessionCount() const { return FSessionCount->load(std::memory_order_relaxed); }
  // Handed to every later session (tests shorten the wait).
  void SetLoginDelay(TCLIConfigThread::TLoginDelay Delay) { FLoginDelay = std::move(Delay); }
  void SetLoginGrace(int64_t Ms) { FLoginGraceMs = Ms; }

protected:
  // Over the session limit the client is told so and the connection closed
  // here, without a thread.
  bool StartClientThread(int Descriptor, uint32_t PeerAddress, const std::string& PeerName,
                         uint32_t LocalAddress, uint16_t LocalPort) override;
  std::unique_ptr<TVThread> SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                              const std::string& PeerName, uint32_t LocalAddress,
                                              uint16_t LocalPort) override;

private:
  TConfigurator& FConfigurator;
  TAdminSettings& FAdminSettings;
  const int32_t FMaxSessions;
  std::shared_ptr<std::atomic<int32_t>> FSessionCount = std::make_shared<std::atomic<int32_t>>(0);
  TCLIConfigThread::TLoginDelay FLoginDelay;
  int64_t FLoginGraceMs = TCLIConfigThread::LoginGraceMs;
};

// Ends a connection after its last reply: no more sending (the client sees
// the end after what was sent), then what the client still sends is read
// and dropped for up to WaitMs (0: only what is there now), so that the
// close sends no reset that could throw away the reply unread.
void CloseAfterLastReply(int Descriptor, int32_t WaitMs);

} // namespace corvalin
