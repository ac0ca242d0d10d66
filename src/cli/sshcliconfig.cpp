/*
 * Serves one SSH channel as a command line session. The connection's thread stores input in a
 * bounded buffer under a lock; the session's thread feeds it to a line editor, executes finished
 * lines and writes replies and prompts to the channel. A command sent with the request is queued
 * as finished lines, and such a session ends when they are used up, while an interactive one goes
 * on until its input ends, it is told to exit or it idles too long. Tab completion is a callback
 * of the line editor that cycles through a candidate list kept between calls.
 */
#include "cli/sshcliconfig.h"

#include "cli/clitypes.h"
#include "config/configurator.h"
#include "config/objectpaths.h"
#include "config/stringlist.h"
#include "foundation/httpheaderlines.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"

#include <algorithm>
#include <exception>

namespace corvalin
{

namespace
{

constexpr int32_t AllMemberKinds = dkActions | dkProperties | dkChildren;

bool SameText(std::string_view A, std::string_view B)
{
  // Comparing sizes first saves the lowered copies for texts that cannot match.
  return A.size() == B.size() && LowerCaseASCII(A) == LowerCaseASCII(B);
}

bool LessText(const std::string& A, const std::string& B)
{
  return LowerCaseASCII(A) < LowerCaseASCII(B);
}

int32_t FindText(const std::vector<std::string>& List, std::string_view Word)
{
  for (size_t I = 0; I < List.size(); ++I)
    if (SameText(List[I], Word))
      return static_cast<int32_t>(I);
  return -1;
}

} // namespace

TSSHCLIConfigThread::TSSHCLIConfigThread(TConfigurator& Configurator, TAdminSettings& AdminSettings,
                                         std::shared_ptr<TSSHChannel> Channel, std::string HostName,
                                         std::string PeerName, const std::string& UserName,
                                         const std::string& Command)
    : TCLIConfigThread("TSSHCLIConfigThread", Configurator, AdminSettings), FConfigurator(Configurator),
      FChannel(std::move(Channel)), FHostName(std::move(HostName)), FPeerName(std::move(PeerName)),
      FInteractive(Command.empty())
{
  // The editor below gets the address of FTerminal, so the session works on its own copy of the
  // channel's terminal data.
  if (const TSSHTerminalInfo* Terminal = FChannel->Terminal())
    FTerminal = *Terminal;
  FLineEditor = std::make_unique<TTerminalLine>(&FTerminal);
  FLineEditor->SetCompletion([this](std::string& Line, std::string& Prefix, int32_t& Cursor, bool Continuing,
                                    bool Backward) { Complete(Line, Prefix, Cursor, Continuing, Backward); });
  ApplyColorScheme(csDefault);
  // USER and PASSWORD are not offered by completion; the user is already set from the connection
  // below.
  for (int32_t I = 0; I < CLICommandCount; ++I)
    if (I != ccUSER && I != ccPASSWORD)
      FCommandNames.emplace_back(CLICommandWords[I]);
  std::sort(FCommandNames.begin(), FCommandNames.end(), LessText);
  SetLoggedInUser(UserName);
  // Each line of an exec command enters the editor as a finished line, so ReadLine hands it out
  // just like a typed one.
  for (std::string& Line : SplitValueLines(Command))
    FLineEditor->AddCompletedLine(std::move(Line));
  // Installed last, because from here on the connection's thread may call in and use the members
  // set up above.
  FChannel->SetHandlers([this](std::string_view Bytes) { ChannelData(Bytes); }, [this] { ChannelEnd(); },
                        [this] { ChannelClosed(); });
}

TSSHCLIConfigThread::~TSSHCLIConfigThread()
{
  // Handlers are removed first so that no new call reaches this object. The event then ends a wait
  // in ReadLine, and WaitFor keeps the members alive until the thread is done with them.
  FChannel->SetHandlers({}, {}, {});
  Terminate();
  FDataEvent.SetEvent();
  WaitFor();
}

void TSSHCLIConfigThread::ApplyColorScheme(TSSHCLIColorSchemes Scheme)
{
  ApplySSHColorScheme(Scheme, Colors);
}

bool TSSHCLIConfigThread::IsInterrupted()
{
  // Reading the flag also clears it, so one Ctrl-C interrupts once.
  if (!FInteractive)
    return FExecInterrupted.exchange(false, std::memory_order_acq_rel);
  // While a command runs, nobody is in ReadLine, so the input is pulled here for the editor to
  // notice an interrupt. Lines finished meanwhile stay queued in the editor.
  TakeInput();
  return FLineEditor->TakeInterrupted();
}

void TSSHCLIConfigThread::ChannelData(std::string_view Bytes)
{
  if (Bytes.empty())
    return;
  if (!FInteractive)
  {
    // An exec channel takes no typed lines; only Ctrl-C means something.
    if (Bytes.find('\x03') != std::string_view::npos)
      FExecInterrupted.store(true, std::memory_order_release);
    return;
  }
  {
    TLockGuard Guard(FSessionLock);
    // What exceeds the bound is dropped and counted, since this handler was installed through the
    // form that reports all bytes as taken.
    const size_t Room = MaxPendingInput - std::min(MaxPendingInput, FPendingInput.size());
    const size_t Taken = std::min(Room, Bytes.size());
    FPendingInput.append(Bytes.data(), Taken);
    if (Taken < Bytes.size())
      FDroppedInput.fetch_add(Bytes.size() - Taken, std::memory_order_relaxed);
  }
  FDataEvent.SetEvent();
}

void TSSHCLIConfigThread::ChannelEnd()
{
  FInputEnded.store(true, std::memory_order_release);
  FDataEvent.SetEvent();
}

void TSSHCLIConfigThread::ChannelClosed()
{
  // Runs on the connection's thread, so it only asks for the exit and wakes the session, which
  // leaves its loop by itself.
  RequestExit();
  FDataEvent.SetEvent();
}

bool TSSHCLIConfigThread::TakeInput()
{
  std::string Input;
  {
    // One line at a time: a command may decide how the lines behind it are
    // shown (a secret's lines after SETLINES are not), so they wait for it.
    TLockGuard Guard(FSessionLock);
    const size_t End = FPendingInput.find('\r');
    // With "get a\rget b\r" pending, this call takes "get a\r" and leaves the rest for the next.
    // Text without a carriage return, or with its first one at the very end, is taken whole, so a
    // half-typed line reaches the editor and is echoed at once.
    if (End == std::string::npos || End + 1 == FPendingInput.size())
      Input.swap(FPendingInput);
    else
    {
      Input = FPendingInput.substr(0, End + 1);
      FPendingInput.erase(0, End + 1);
    }
  }
  if (!Input.empty())
    FLineEditor->Feed(Input);
  if (!FLineEditor->Echo().empty())
  {
    std::string Echo;
    // Swapping empties the editor's echo, so the same text is not sent again at the next call.
    Echo.swap(FLineEditor->Echo());
    SendText(Echo);
  }
  return FLineEditor->HasCompletedLine();
}

bool TSSHCLIConfigThread::ReadLine(std::string& Line)
{
  Line.clear();
  // One deadline covers the whole call: bytes that do not finish a line wake the wait but do not
  // extend it. False therefore may mean just that no line came in time.
  const int64_t Deadline = GetMonotonicMilliseconds() + FPollMs;
  for (;;)
  {
    if (ExitRequested() || Terminated())
      return false;
    if (TakeInput())
      return FLineEditor->TakeCompletedLine(Line);
    const int64_t Left = Deadline - GetMonotonicMilliseconds();
    // An exec session, or one whose input has ended, never waits here; it only gets lines that are
    // already complete.
    if (Left <= 0 || InputEnded() || !FInteractive)
      return false;
    FDataEvent.WaitFor(static_cast<uint32_t>(Left));
  }
}

void TSSHCLIConfigThread::Execute()
{
  SetStarted();
  try
  {
    if (FInteractive)
      SendPrompt();
    for (;;)
    {
      std::string Line;
      if (ReadLine(Line))
      {
        // Only a finished line resets the count; single keystrokes do not.
        FSSHIdleCounter = 0;
        ExecuteLine(TrimControls(Line));
      }
      else if (FSSHIdleCounter > IdleStretchAfter)
      {
        // A long idle session waits a second poll interval on top of the one in ReadLine. The
        // count grows by 2 for such a turn, so it keeps measuring poll intervals and IdleLimit
        // means about the same time.
        FDataEvent.WaitFor(FPollMs);
        FSSHIdleCounter += 2;
      }
      else
        ++FSSHIdleCounter;
      if (FSSHIdleCounter > IdleLimit)
      {
        // The order matters: FEnding keeps SendError from adding a prompt, and the error must go
        // out before RequestExit, after which SendText sends nothing.
        FEnding = true;
        SendError(crIdleTimeout);
        CloseChannel();
        RequestExit();
      }
      const bool MoreInput = (FInteractive && !InputEnded()) || FLineEditor->HasCompletedLine();
      if (!MoreInput || ExitRequested() || Terminated())
        break;
    }
    CloseChannel();
  }
  catch (const std::exception& E)
  {
    // An exception ends this session only: it is logged and the channel closed, so the client is
    // not left waiting on an open channel.
    Log(lsError, std::string("Exception inside SSH CLI: ") + E.what());
    CloseChannel();
  }
}

void TSSHCLIConfigThread::Exit()
{
  // Set first, so that no prompt follows a reply sent during the base class's Exit.
  FEnding = true;
  TCLIConfigThread::Exit();
  CloseChannel();
}

void TSSHCLIConfigThread::CloseChannel()
{
  // Several ways out lead here, some one after another. The channel keeps the first request and
  // sends queued output before it closes.
  FChannel->Close(0);
}

bool TSSHCLIConfigThread::SendText(std::string_view Text)
{
  if (ExitRequested())
    return false;
  if (FChannel->Write(
          Text, [this] { return Terminated(); }, SendStallTimeoutMs))
    return true;
  // A failed write ends the session. Later replies then return at the check above instead of each
  // waiting out the stall timeout.
  RequestExit();
  return false;
}

std::string TSSHCLIConfigThread::Prompt() const
{
  // User admin on host gw with an empty path gives "[admin@gw]# "; elsewhere the leaf of the
  // current path follows the host after a blank.
  std::string Text = "[" + Colors.ColorPrompt + UserName() + "@" + FHostName;
  if (!CurrentPath().empty())
    Text += " " + ExtractPathLeaf(CurrentPath());
  return Text + Colors.ColorReset + "]# ";
}

void TSSHCLIConfigThread::SendPrompt()
{
  SendText(Prompt());
}

void TSSHCLIConfigThread::SendPromptIfInteractive()
{
  // Exec sessions get replies without prompts.
  if (FInteractive && !FEnding)
    SendPrompt();
}

void TSSHCLIConfigThread::SendError(int32_t Code)
{
  SendText("ERROR " + std::to_string(Code) + " " + Colors.ColorError + GetCLIResultText(Code) +
           Colors.ColorReset + "\r\n");
  SendPromptIfInteractive();
}

void TSSHCLIConfigThread::SendLines(const std::string& Message, const std::vector<std::string>& Lines)
{
  // The count goes ahead of the lines, so the client knows how many to read before the prompt.
  std::string Text = "OK " + std::to_string(Lines.size()) + " lines following; " + Colors.ColorMessage +
                     Message + Colors.ColorReset + "\r\n" + Colors.ColorBeforeLines;
  for (const std::string& Line : Lines)
  {
    Text += Line;
    Text += "\r\n";
    // A long reply leaves in pieces rather than as one copy.
    if (Text.size() >= SendPieceBytes)
    {
      // On failure the rest is given up without a prompt, since SendText has already asked for the
      // exit.
      if (!SendText(Text))
        return;
      Text.clear();
    }
  }
  Text += Colors.ColorAfterLines;
  SendText(Text);
  SendPromptIfInteractive();
}

void TSSHCLIConfigThread::SendResult(const std::string& Message, const std::string& Value)
{
  // The header must match what follows: a value with a line break is counted by SendLines, an
  // empty one is announced as 0 lines with nothing after it, and other values as 1 line.
  if (HoldsLineBreak(Value))
  {
    SendLines(Message, SplitValueLines(Value));
    return;
  }
  if (Value.empty())
    SendText("OK 0 lines following; " + Colors.ColorMessage + Message + Colors.ColorReset + "\r\n");
  else
    SendText("OK 1 line following; " + Colors.ColorMessage + Message + Colors.ColorReset + "\r\n" +
             Colors.ColorSingleValue + Value + Colors.ColorReset + "\r\n");
  SendPromptIfInteractive();
}

void TSSHCLIConfigThread::SendStreamStart(const std::string& Message)
{
  // Made before the header, so the delimiter announced here is the one SendStreamEnd writes.
  // SendRaw adds nothing in between, and the prompt waits for the end.
  NewStreamDelimiter();
  SendText("STREAM " + StreamDelimiter() + " is delimiter; " + Colors.ColorMessage + Message +
           Colors.ColorReset + "\r\n");
}

void TSSHCLIConfigThread::SendRaw(const std::string& Text)
{
  SendText(Text);
}

void TSSHCLIConfigThread::SendStreamEnd()
{
  SendText(StreamDelimiter() + "\r\n");
  SendPromptIfInteractive();
}

// Completes the command (word 0) or its first argument (word 1) and leaves Line alone elsewhere.
// Prefix holds the text that filters the candidates. With Continuing set, the list from the
// earlier call is stepped through instead of being built anew.
void TSSHCLIConfigThread::Complete(std::string& Line, std::string& Prefix, int32_t& Cursor, bool Continuing,
                                   bool Backward)
{
  std::vector<std::string> Words;
  int32_t Index = -1;
  if (!SplitCommandWords(Line, Words, Cursor, Index) || Index < 0 || Index > 1)
    return;
  const std::string Typed = Words[static_cast<size_t>(Index)];
  std::vector<std::string>& Candidates = FCompletionCandidates;

  auto Take = [&](const std::string& Chosen)
  {
    // Rebuilds the line around the chosen word with single blanks. For "ge x" with Index 0 and
    // "GET" chosen, Line becomes "GET x" and Cursor 4, one past the chosen word, because it is
    // taken before the later words are added.
    std::string NewLine = Index == 0 ? Chosen : Words[0] + " " + Chosen;
    Cursor = static_cast<int32_t>(NewLine.size()) + 1;
    for (size_t I = static_cast<size_t>(Index) + 1; I < Words.size(); ++I)
      NewLine += " " + Words[I];
    Line = std::move(NewLine);
  };
  auto Cycle = [&](int32_t From, bool Back)
  {
    const int32_t Count = static_cast<int32_t>(Candidates.size());
    // Wraps at both ends: of 3 candidates, 2 steps forward to 0 and 0 steps back to 2. Callers
    // pass an index found in Candidates, so the list is never empty here.
    int32_t Next = Back ? From - 1 : From + 1;
    if (Next < 0)
      Next = Count - 1;
    if (Next >= Count)
      Next = 0;
    Take(Candidates[static_cast<size_t>(Next)]);
  };
  // The typed word, or else the typed word after a double quote.
  auto FindArgument = [&]()
  {
    const int32_t Found = FindText(Candidates, Typed);
    return Found >= 0 ? Found : FindText(Candidates, "\"" + Typed);
  };

  if (Index == 0)
  {
    if (Continuing)
    {
      // No candidates leaves the typed word as it is; a word that is not in the list starts over
      // at the first one.
      if (Candidates.empty())
        Take(Typed);
      else if (const int32_t Found = FindText(Candidates, Typed); Found >= 0)
        Cycle(Found, Backward);
      else
        Take(Candidates[0]);
      return;
    }
    // A first Tab starts from a list of its own, never one left by an
    // earlier cycle.
    Candidates.clear();
    // A complete command name does not become the prefix. It would match little beyond itself,
    // whereas an empty prefix lets Tab move on through all commands.
    const bool IsCommand = FindText(FCommandNames, Typed) >= 0;
    if (Prefix.empty() && !Typed.empty() && !IsCommand)
      Prefix = Typed;
    if (!Prefix.empty())
    {
      const std::string Lower = LowerCaseASCII(Prefix);
      for (const std::string& Name : FCommandNames)
        if (LowerCaseASCII(Name).starts_with(Lower))
          Candidates.push_back(Name);
      if (const int32_t Found = FindText(Candidates, Typed); Found >= 0)
        Cycle(Found, Backward);
      else
        Take(Candidates.empty() ? Typed : Candidates[0]);
      return;
    }
    Candidates = FCommandNames;
    if (IsCommand)
      Cycle(FindText(Candidates, Typed), false);
    else
      Take(Candidates[0]);
    return;
  }

  if (Continuing)
  {
    if (Candidates.empty())
      return;
    if (const int32_t Found = FindArgument(); Found >= 0)
      Cycle(Found, Backward);
    else
      Take(Candidates[0]);
    return;
  }
  // Cleared before the checks below, so that after an early return a continuing Tab finds no
  // candidates of another command.
  Candidates.clear();
  TCLICommands Command;
  if (!LookupCLICommand(Words[0], Command) || Command == ccUSER || Command == ccPASSWORD ||
      CLICommandArgumentCounts[Command] <= 0)
    return;
  // A word that names an existing path is not used as a filter: everything is listed and the step
  // starts from that item. Any other word narrows the listing.
  if (Prefix.empty() && !FConfigurator.PathExists(ResolvePath(Typed)))
    Prefix = Typed;
  TStringList Listing;
  FConfigurator.DumpObject(CurrentPath(), AllMemberKinds, Prefix, UserName(), true, &Listing);
  Candidates = Listing.ToVector();
  // The removal of duplicates needs equal names side by side, so both steps ignore case. The
  // stable sort keeps the spelling that was listed first.
  std::stable_sort(Candidates.begin(), Candidates.end(), LessText);
  Candidates.erase(std::unique(Candidates.begin(), Candidates.end(),
                               [](const std::string& A, const std::string& B) { return SameText(A, B); }),
                   Candidates.end());
  if (!Prefix.empty())
  {
    // If the typed word is itself a candidate, Tab moves past it; otherwise the first match is
    // taken, or the word stays when nothing matches.
    if (const int32_t Found = FindArgument(); Found >= 0)
      Cycle(Found, Backward);
    else
      Take(Candidates.empty() ? Typed : Candidates[0]);
    return;
  }
  if (Candidates.empty())
    return;
  if (const int32_t Found = FindText(Candidates, Typed); Found >= 0)
    Cycle(Found, false);
  else
    Take(Candidates[0]);
}

} // namespace corvalin
