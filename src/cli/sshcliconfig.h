// The command line session of one SSH shell or exec channel: the engine of
// cliconfig.h over the channel. The client's keystrokes go through the line
// editor (terminalline.h) on this session's thread, which also answers Tab
// completion, so that completion reads the current path of the thread that
// changes it. Replies are framed as on the socket transport, coloured by the
// colour scheme, and on a shell followed by the prompt
// "[user@host leaf]# ". An exec channel runs its command lines without
// prompt or echo and is closed (exit status 0) when they are used up.
//
// The user was authenticated by SSH: the session starts logged in, and USER
// and PASSWORD are answered with error 104.
//
// Idle: every read period (PollMs, one second) without a complete line
// counts 1, after the first 60 each period waits a second more and counts 2;
// past 300 the session ends with error 120, about five minutes.
#pragma once

#include "cli/cliconfig.h"
#include "cli/sshchannel.h"
#include "cli/sshcolorschemes.h"
#include "cli/terminalline.h"
#include "foundation/eventobject.h"
#include "foundation/fixedcriticalsection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TSSHCLIConfigThread : public TCLIConfigThread
{
public:
  static constexpr uint32_t DefaultPollMs = 1000;
  static constexpr uint32_t IdleStretchAfter = 60;
  static constexpr uint32_t SendStallTimeoutMs = 30000;
  // Typed bytes not yet taken by the session; more are dropped.
  static constexpr size_t MaxPendingInput = 1048576;
  static constexpr size_t SendPieceBytes = 65536;

  // Command empty for a shell channel. Installs the channel's handlers.
  TSSHCLIConfigThread(TConfigurator& Configurator, TAdminSettings& AdminSettings,
                      std::shared_ptr<TSSHChannel> Channel, std::string HostName, std::string PeerName,
                      const std::string& UserName, const std::string& Command);
  ~TSSHCLIConfigThread() override;

  void ApplyColorScheme(TSSHCLIColorSchemes Scheme);
  // Whether Ctrl-C came since the last call; the tools poll it to stop.
  bool IsInterrupted();
  bool Interactive() const { return FInteractive; }
  // The read period (tests shorten it).
  void SetPollMs(uint32_t Ms) { FPollMs = Ms; }
  std::string Prompt() const;
  const std::vector<std::string>& CommandNames() const { return FCommandNames; }
  const std::vector<std::string>& CompletionCandidates() const { return FCompletionCandidates; }
  uint64_t DroppedInput() const { return FDroppedInput.load(std::memory_order_relaxed); }

  // Tab completion of the line editor (on this session's thread).
  void Complete(std::string& Line, std::string& Prefix, int32_t& Cursor, bool Continuing, bool Backward);

  void Exit() override;
  bool UserAborted() override { return IsInterrupted(); }
  bool UsesColors() const override { return true; }
  void HideNextLines(int32_t Count) override { FLineEditor->HideLines(Count); }

  // The channel's events, on the connection's thread.
  void ChannelData(std::string_view Bytes);
  void ChannelEnd();
  void ChannelClosed();

protected:
  void Execute() override;
  bool ReadLine(std::string& Line) override;
  void SendError(int32_t Code) override;
  void SendLines(const std::string& Message, const std::vector<std::string>& Lines) override;
  void SendResult(const std::string& Message, const std::string& Value) override;
  void SendStreamStart(const std::string& Message) override;
  void SendRaw(const std::string& Text) override;
  void SendStreamEnd() override;

private:
  bool SendText(std::string_view Text);
  void SendPrompt();
  // The prompt on a shell, unless the session is ending.
  void SendPromptIfInteractive();
  void CloseChannel();
  // Feeds what arrived to the line editor and sends its echo; true when a
  // completed line waits.
  bool TakeInput();
  bool InputEnded() const { return FInputEnded.load(std::memory_order_acquire); }

  TConfigurator& FConfigurator;
  std::shared_ptr<TSSHChannel> FChannel;
  TSSHTerminalInfo FTerminal;
  std::unique_ptr<TTerminalLine> FLineEditor;
  std::vector<std::string> FCompletionCandidates;
  std::vector<std::string> FCommandNames;
  const std::string FHostName;
  const std::string FPeerName;
  const bool FInteractive;
  uint32_t FPollMs = DefaultPollMs;
  uint32_t FSSHIdleCounter = 0;
  bool FEnding = false;

  TFixedCriticalSection FSessionLock;
  TEventObject FDataEvent{false, false};
  std::string FPendingInput;
  std::atomic<uint64_t> FDroppedInput{0};
  std::atomic<bool> FInputEnded{false};
  std::atomic<bool> FExecInterrupted{false};
};

} // namespace corvalin
