// One command line session on the configuration tree, whatever carries it.
// The session keeps its login state, its user and its current object path,
// cuts each received line into a command and its arguments, checks the
// user's rights through the configurator and answers through the reply
// operations a transport implements: one error reply (a result code), one
// success reply (a message and lines), or a stream of free text between an
// announcement and a delimiter line.
//
// Login:  0 nothing given --USER known--> 1 name accepted --PASSWORD right--> 2
//         In 1 a new USER replaces the name; a wrong password keeps 1. Every
//         refused USER or PASSWORD is answered after a delay, and the session
//         ends after MaxLoginFailures of them (the refusal is sent first). A
//         session not in 2 within the login grace time (LoginGraceMs) ends
//         with error 121, so strangers cannot hold the sessions.
// Idle:   every poll period without a line counts; more than IdleLimit in a
//         row end the session with error 120. Any line resets the count.
//
// Changes report what became of them: a value the property's setter refused
// (it kept the old one, or a function logged why it could not act) is
// answered with an error and the setter's reason, never with the success
// reply; numbers outside the limits MIN and MAX show are refused before the
// setter sees them. A refused SETLINES still takes its announced lines, so
// they never run as commands.
//
// Each command holds the configurator's lock while it looks at the tree, so
// an object it found cannot be freed under it by another session; the reply
// is sent after the lock is released, so a client that does not read never
// holds up the rest of the appliance.
#pragma once

#include "cli/clitypes.h"
#include "foundation/vthread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TAdminSettings;
class TCLIConfigTool;
class TConfigurator;
struct TCLIToolEnvironment;

// Texts a transport may put around the parts of its replies (the SSH
// transport's colours); all empty on the plain socket.
struct TCLIColors
{
  std::string ColorName;
  std::string ColorKind;
  std::string ColorCaption;
  std::string ColorValue;
  std::string ColorListEnd;
  std::string ColorPrompt;
  std::string ColorError;
  std::string ColorMessage;
  std::string ColorAfterLines;
  std::string ColorBeforeLines;
  std::string ColorHeading1;
  std::string ColorHeading2;
  std::string ColorLabel;
  std::string ColorSingleValue;
  std::string ColorReset;
};

class TCLIConfigThread : public TVThread
{
public:
  static constexpr uint32_t IdleLimit = 300;
  // Consecutive empty reads after which SETLINES gives up.
  static constexpr uint32_t ReadLinesLimit = 120;
  static constexpr uint32_t MaxLoginFailures = 3;
  // As sshd's LoginGraceTime.
  static constexpr int64_t LoginGraceMs = 30000;
  // SETLINES takes at most this many lines and this many bytes.
  static constexpr int64_t MaxSetLinesCount = 4096;
  static constexpr size_t MaxSetLinesBytes = 1048576;

  // Called with the number of refused logins so far, before the refusal is
  // answered; the default waits 1000 to 1999 ms times that number.
  using TLoginDelay = std::function<void(uint32_t FailedLogins)>;

  TCLIConfigThread(std::string ClassName, TConfigurator& Configurator, TAdminSettings& AdminSettings);

  TCLIColors Colors;

  // The session loop of the socket transport.
  void RunSession();
  // One trimmed command line.
  void ExecuteLine(const std::string& Line);
  std::string ResolvePath(const std::string& Text);
  void NewStreamDelimiter();

  virtual void User(const std::string& Name);
  virtual void Password(const std::string& Password);
  // Replies "Good bye" and ends the session.
  virtual void Exit();
  // Count lines, trimmed; false when fewer arrived before the empty-read
  // limit, the session ended or a line was too long.
  virtual bool ReadLines(int32_t Count, std::vector<std::string>& Lines);

  const std::string& CurrentPath() const { return FCurrentPath; }
  const std::string& UserName() const { return FUserName; }
  // Only the SSH transport, which authenticates itself, sets the user.
  void SetLoggedInUser(const std::string& Name);
  uint8_t LoginState() const { return FLoginState; }
  uint32_t IdleCounter() const { return FIdleCounter; }
  const std::string& StreamDelimiter() const { return FStreamDelimiter; }
  bool ExitRequested() const { return FExitRequested.load(std::memory_order_relaxed); }
  void RequestExit() { FExitRequested.store(true, std::memory_order_relaxed); }
  void SetLoginDelay(TLoginDelay Delay) { FLoginDelay = std::move(Delay); }
  void SetLoginGrace(int64_t Ms) { FLoginGraceMs = Ms; }
  // Not logged in, and the grace time since the session began is over.
  bool LoginGracePassed() const;

  TConfigurator& Configurator() const { return FConfigurator; }
  // Whether the user pressed Ctrl-C since the last query (the query clears
  // it); only a transport with a terminal can tell.
  virtual bool UserAborted() { return false; }
  // Tools colour their headings, labels and errors (else they mark them
  // with "===", "*" and "*** ERROR:").
  virtual bool UsesColors() const { return false; }
  // The next Count lines the session reads are a secret's: a transport that
  // echoes what is typed shows none of them.
  virtual void HideNextLines(int32_t /*Count*/) {}
  // What the tools of this session take from their surroundings (tests).
  void SetToolEnvironment(const TCLIToolEnvironment& Environment);

  // The value of a result split at CR, LF or CR LF; a final line end adds no
  // empty line.
  static std::vector<std::string> SplitValueLines(const std::string& Value);
  static bool HoldsLineBreak(const std::string& Value);
  // The help text: seventeen entries, CR LF between them.
  std::string HelpText() const;
  // The line for the log: values of passwords left out.
  std::string LoggableLine(const std::string& Line);

protected:
  // The tools write through the reply operations below.
  friend class TCLIConfigTool;

  // The next received line (it may still end in its line feed); false when
  // none arrived within one poll period or the connection failed.
  virtual bool ReadLine(std::string& Line) = 0;
  // Set by ReadLine when the line it returns stands for one that passed the
  // length bound (the line itself is then empty).
  bool FLineTooLong = false;

  virtual void SendError(int32_t Code) = 0;
  // An error reply that also says why (one line of text); a transport that
  // cannot carry the reason sends the code alone.
  virtual void SendRefusal(int32_t Code, const std::string& Reason)
  {
    (void)Reason;
    SendError(Code);
  }
  virtual void SendLines(const std::string& Message, const std::vector<std::string>& Lines) = 0;
  virtual void SendResult(const std::string& Message, const std::string& Value) = 0;
  virtual void SendStreamStart(const std::string& Message) = 0;
  virtual void SendRaw(const std::string& Text) = 0;
  virtual void SendStreamEnd() = 0;

  // Runs the tool Name of the object at ObjectPath with Arguments; false
  // when no tool of that name can be run here. The tool runs on this thread
  // without the configurator's lock and blocks the session until it ends.
  virtual bool RunTool(const std::string& Name, const std::string& ObjectPath, const std::string& Arguments);

private:
  struct TReply;
  enum TLineRead
  {
    lrNone,
    lrLine,
    lrTooLong,
  };

  TLineRead ReadOneLine(std::string& Line);
  void Deliver(const TReply& Reply);
  void Dispatch(const std::string& Word, const std::string& Rest);
  // Refused USER or PASSWORD: delay, the error, and the end of a session
  // that failed too often.
  void RefuseLogin(int32_t Code);

  // Error 141 for a path that names nothing, 110 without the read right.
  bool RefuseReading(const std::string& Path, TReply& Refusal);
  TReply ChangeDirectory(const std::string& Rest);
  TReply PrintDirectory();
  TReply Describe(const std::string& Path);
  TReply List(const std::string& Path);
  TReply Show(const std::string& Path);
  TReply Values(const std::string& Path);
  TReply Limit(const std::string& Path, bool Maximum);
  TReply Set(const std::string& Path, const std::string& Value);
  // Hands Value to the property's setter and tells from the value read back
  // (or, for what cannot be read, from the lines the setter logged) whether
  // it was taken.
  TReply SetAndCheck(const std::string& Path, const std::string& Value, const std::string& Type, int32_t Kind,
                     const std::string& Message);
  // Error 163 for a number outside the property's limits; none otherwise.
  bool RefuseOutOfRange(const std::string& Path, const std::string& Type, const std::string& Value,
                        TReply& Refusal);
  TReply Execute(const std::string& Path, const std::string& Value);
  void SetLines(const std::string& Path, const std::string& CountText);
  void Tool(const std::string& Argument, const std::string& Arguments);
  std::vector<std::string> ListLines(const std::string& Path);

  TConfigurator& FConfigurator;
  TAdminSettings& FAdminSettings;
  std::string FCurrentPath;
  std::string FUserName;
  std::string FStreamDelimiter;
  uint32_t FIdleCounter = 0;
  uint32_t FFailedLogins = 0;
  uint8_t FLoginState = 0;
  std::atomic<bool> FExitRequested{false};
  int64_t FSessionStartMs = 0;
  int64_t FLoginGraceMs = LoginGraceMs;
  TLoginDelay FLoginDelay;
  std::shared_ptr<const TCLIToolEnvironment> FToolEnvironment;
};

} // namespace corvalin
