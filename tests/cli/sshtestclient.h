// The SSH server over loopback for the tests: a libssh client session, and
// the command line listener on a port of its own over the command line's
// fixture configuration (host key, plain colours, refusal delays recorded
// instead of slept, the SFTP view of serial S0001).
#pragma once

#include "cli/corvalinsftpconfig.h"
#include "cli/sshconnection.h"
#include "cli/sshlistener.h"
#include "tests/cli/clifixture.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{

// An empty key is reported as a non-fatal failure, since ASSERT macros need a void function; the
// empty text is still returned and the test goes on.
inline std::string NewHostKey()
{
  std::string Key = GenerateSSHHostKeyText();
  EXPECT_FALSE(Key.empty());
  return Key;
}

// A libssh client session on the listener's port.
class TSSHTestClient
{
public:
  // A failed connection raises nothing here; it shows in Connected and in the login calls that
  // follow. A null Ciphers leaves libssh's own list in force.
  TSSHTestClient(int Port, const std::string& User, const char* Ciphers = nullptr) : FSession(ssh_new())
  {
    const long Timeout = 10;
    bool ProcessConfig = false;
    ssh_options_set(FSession, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(FSession, SSH_OPTIONS_PORT, &Port);
    ssh_options_set(FSession, SSH_OPTIONS_USER, User.c_str());
    ssh_options_set(FSession, SSH_OPTIONS_TIMEOUT, &Timeout);
    // Keeps ssh_connect from reading the SSH configuration files of the machine, whose settings
    // could change what a test sees.
    ssh_options_set(FSession, SSH_OPTIONS_PROCESS_CONFIG, &ProcessConfig);
    if (Ciphers)
    {
      ssh_options_set(FSession, SSH_OPTIONS_CIPHERS_C_S, Ciphers);
      ssh_options_set(FSession, SSH_OPTIONS_CIPHERS_S_C, Ciphers);
    }
    Connected = ssh_connect(FSession) == SSH_OK;
  }
  // The channel belongs to the session, so it is freed while the session still exists.
  ~TSSHTestClient()
  {
    if (FChannel)
      ssh_channel_free(FChannel);
    ssh_disconnect(FSession);
    ssh_free(FSession);
  }

  // The user name is null because the constructor set it as an option. A partial success, where
  // the server wants a further method, counts as false.
  bool Password(const std::string& Password)
  {
    return ssh_userauth_password(FSession, nullptr, Password.c_str()) == SSH_AUTH_SUCCESS;
  }
  // Answers every prompt with the next of Answers; the prompts seen go to Prompts.
  bool Keyboard(const std::vector<std::string>& Answers, std::vector<std::string>& Prompts)
  {
    // The first call starts the exchange. While it yields SSH_AUTH_INFO a round of prompts waits,
    // and the call after the answers are set sends them and fetches the next round or the verdict.
    int Result = ssh_userauth_kbdint(FSession, nullptr, nullptr);
    while (Result == SSH_AUTH_INFO)
    {
      const int Count = ssh_userauth_kbdint_getnprompts(FSession);
      for (int I = 0; I < Count; ++I)
      {
        char Echo = 0;
        Prompts.emplace_back(ssh_userauth_kbdint_getprompt(FSession, static_cast<unsigned>(I), &Echo));
        const std::string Answer =
            static_cast<size_t>(I) < Answers.size() ? Answers[static_cast<size_t>(I)] : "";
        ssh_userauth_kbdint_setanswer(FSession, static_cast<unsigned>(I), Answer.c_str());
      }
      Result = ssh_userauth_kbdint(FSession, nullptr, nullptr);
    }
    return Result == SSH_AUTH_SUCCESS;
  }
  // Takes a key without a passphrase, as neither one nor a callback is given. Text that cannot be
  // imported gives false before anything is sent.
  bool PublicKey(const std::string& PrivateKeyText)
  {
    ssh_key Key = nullptr;
    if (ssh_pki_import_privkey_base64(PrivateKeyText.c_str(), nullptr, nullptr, nullptr, &Key) != SSH_OK)
      return false;
    const bool Done = ssh_userauth_publickey(FSession, nullptr, Key) == SSH_AUTH_SUCCESS;
    ssh_key_free(Key);
    return Done;
  }
  std::string HostKey()
  {
    ssh_key Key = nullptr;
    char* Text = nullptr;
    if (ssh_get_server_publickey(FSession, &Key) != SSH_OK)
      return {};
    // Text stays null if the export fails, which becomes an empty result.
    ssh_pki_export_pubkey_base64(Key, &Text);
    std::string Result = Text ? Text : "";
    ssh_string_free_char(Text);
    ssh_key_free(Key);
    return Result;
  }
  std::string Cipher() { return ssh_get_cipher_out(FSession) ? ssh_get_cipher_out(FSession) : ""; }

  // Runs Command on an exec channel; everything it printed until the close.
  std::string Exec(const std::string& Command, int* ExitStatus = nullptr)
  {
    if (!OpenChannel() || ssh_channel_request_exec(FChannel, Command.c_str()) != SSH_OK)
      return "(no channel)";
    std::string Output = ReadToEnd();
    // Read after the output has ended, because the status arrives among the packets those reads
    // take in.
    if (ExitStatus)
      *ExitStatus = ssh_channel_get_exit_status(FChannel);
    return Output;
  }
  // The terminal is requested before the shell so that the shell starts with it; the first refused
  // step ends the chain.
  bool Shell()
  {
    return OpenChannel() && ssh_channel_request_pty_size(FChannel, "xterm", 80, 24) == SSH_OK &&
           ssh_channel_request_shell(FChannel) == SSH_OK;
  }
  void Type(const std::string& Text)
  {
    ssh_channel_write(FChannel, Text.data(), static_cast<uint32_t>(Text.size()));
  }
  // What came until Expected did (or 10 s passed).
  std::string ReadUntil(const std::string& Expected)
  {
    std::string Output;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char Buffer[4096];
    // The search covers the whole Output, so text split over two reads is found. The reads last
    // 200 ms at most, which lets the deadline be checked while the server is silent.
    while (Output.find(Expected) == std::string::npos && std::chrono::steady_clock::now() < Deadline)
    {
      const int Count = ssh_channel_read_timeout(FChannel, Buffer, sizeof Buffer, 0, 200);
      if (Count < 0 || (Count == 0 && ssh_channel_is_eof(FChannel)))
        break;
      Output.append(Buffer, static_cast<size_t>(Count));
    }
    return Output;
  }
  std::string ReadToEnd() { return ReadToEnd(FChannel); }
  // Everything Channel (one of the session's own) sends until its end.
  static std::string ReadToEnd(ssh_channel Channel)
  {
    std::string Output;
    char Buffer[16384];
    for (;;)
    {
      // The 10 s limit applies to a single read, not to the whole. Silence that long ends the loop
      // just as the channel's end does, so a caller who must tell them apart asks for the end
      // itself, as ChannelClosed does.
      const int Count = ssh_channel_read_timeout(Channel, Buffer, sizeof Buffer, 0, 10000);
      if (Count <= 0)
        break;
      Output.append(Buffer, static_cast<size_t>(Count));
    }
    return Output;
  }
  // Drains the channel first, discarding the output, because libssh reports no end while unread
  // data is buffered.
  bool ChannelClosed()
  {
    ReadToEnd();
    return ssh_channel_is_eof(FChannel) != 0;
  }

  // The session stays owned by this object: channels and SFTP sessions made on it must be freed
  // before the client goes.
  ssh_session Session() { return FSession; }

  bool Connected = false;

private:
  // Replaces FChannel, so typing and reading act on the channel opened last.
  bool OpenChannel()
  {
    FChannel = ssh_channel_new(FSession);
    return FChannel && ssh_channel_open_session(FChannel) == SSH_OK;
  }

  ssh_session FSession;
  ssh_channel FChannel = nullptr;
};

// Everything is configured before Start(), so the first connection already meets the host key, the
// plain colours and the recorded delays.
class TSSHServerFixture : public TCLIFixture
{
public:
  TSSHServerFixture()
  {
    Listener = std::make_unique<TSSHCLIListenerThread>(
        "gw1", *Config, Admin(), nullptr,
        [](TSSHServerThread& Connection, TConfigurator& Configurator, const std::string& User)
        {
          return std::make_unique<TCorvalinSSHCLISFTPServerHandler>(&Connection, Connection.GetLogPrefix(),
                                                                    Configurator, User, "S0001", "01-10020");
        });
    Listener->UpdateHostKey(HostKey);
    Listener->SetColorScheme(csPlain);
    Listener->SetRejectionDelay(
        [this](TSSHServerThread&, uint32_t Ms)
        {
          std::unique_lock Lock(DelayMutex);
          Delays.push_back(Ms);
          DelayChanged.notify_all();
          DelayChanged.wait_for(Lock, std::chrono::seconds(10), [this] { return !HoldDelays; });
        });
    int32_t Descriptor = 0;
    // Port 0 lets the system choose a free port, which getsockname then reads back from the bound
    // descriptor.
    EXPECT_TRUE(Listener->RequestBind("127.0.0.1", 0, "", Descriptor, true));
    sockaddr_in Address{};
    socklen_t Length = sizeof Address;
    ::getsockname(Descriptor, reinterpret_cast<sockaddr*>(&Address), &Length);
    Port = ntohs(Address.sin_port);
    Listener->Start();
  }
  // Held delays are released first, or stopping could wait for them. The listener is reset by hand
  // because the mutex and condition its callback uses are declared after it and would otherwise be
  // destroyed before it.
  ~TSSHServerFixture()
  {
    {
      std::lock_guard Lock(DelayMutex);
      HoldDelays = false;
    }
    DelayChanged.notify_all();
    Listener.reset();
  }

  // True once a log line holding Fragment was written (within 5 s).
  bool Logged(const std::string& Fragment)
  {
    // Polls 500 times at 10 ms, as the server's threads may log after the client already has its
    // reply.
    for (int I = 0; I < 500 && !Log.Contains(Fragment); ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Log.Contains(Fragment);
  }

  TCaptureLog Log;
  // Initialised before the constructor's body runs, which hands it to the listener.
  std::string HostKey = NewHostKey();
  std::unique_ptr<TSSHCLIListenerThread> Listener;
  int Port = 0;
  std::mutex DelayMutex;
  std::condition_variable DelayChanged;
  // Guarded by DelayMutex, like HoldDelays, since the callback writes it while the test runs.
  std::vector<uint32_t> Delays;
  bool HoldDelays = false;
};

} // namespace corvalin::test
