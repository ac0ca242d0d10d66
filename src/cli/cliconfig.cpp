/*
 * Runs the text session in which an admin user logs in and then browses, reads, changes and
 * executes configuration properties. RunSession reads a line, ExecuteLine splits it, and Dispatch
 * gates it on FLoginState before picking a handler. Most handlers run under a TConfiguratorHold
 * and only build a TReply, which Deliver sends once the hold is released. SETLINES and TOOL
 * arrange their own holds, as the first waits for further input and the second hands control to a
 * tool. Paths are resolved against FCurrentPath and rights are asked for FUserName, so login and
 * CD shape what the later commands see.
 */
#include "cli/cliconfig.h"

#include "cli/cliconfigtools.h"
#include "cli/clilinesplit.h"
#include "cli/clipropertytypes.h"
#include "cli/streamdelimiter.h"
#include "config/adminsettings.h"
#include "config/configtext.h"
#include "config/configtypes.h"
#include "config/configurable.h"
#include "config/configurator.h"
#include "config/objectpaths.h"
#include "config/propertymetadata.h"
#include "config/virtualstring.h"
#include "config/virtualstrings.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/floattext.h"
#include "foundation/inputvalidation.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"
#include "foundation/threadlogwatch.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace corvalin
{

namespace
{

constexpr int32_t EnumerationKind = 3;
constexpr int32_t ClassKind = 15;
// Step of the wait after a refused login; it bounds how long a terminating thread goes on
// sleeping.
constexpr uint32_t LoginDelaySliceMs = 100;

std::string Trim(std::string_view Text)
{
  size_t Start = 0;
  size_t End = Text.size();
  // Blanks and all control characters up to code 32 are cut. The cast matters where char is
  // signed: a UTF-8 byte such as 0xC3 would be negative there and be cut as if it were a blank.
  while (Start < End && static_cast<unsigned char>(Text[Start]) <= 32)
    ++Start;
  while (End > Start && static_cast<unsigned char>(Text[End - 1]) <= 32)
    --End;
  return std::string(Text.substr(Start, End - Start));
}

// Names that ListLines leaves out, both among the properties and among the child objects. The
// comparison is exact, letter case included.
bool IsAccessGroupName(const std::string& Name)
{
  return Name == "ADMINGROUPSREAD" || Name == "ADMINGROUPSWRITE";
}

// Arguments is null for a command that takes none. The texts carry their own trailing blanks,
// because HelpText joins them without adding any.
struct THelpEntry
{
  const char* Command;
  const char* Arguments;
  const char* Description;
};

// Shown by HELP in this order, and used for nothing else: which words are commands is decided by
// Dispatch and LookupCLICommand, so a new command needs an entry here as well.
const THelpEntry HelpEntries[] = {
    {"USER ", "<VALUE> ", "- Set username (not available via SSH)"},
    {"PASSWORD ", "<VALUE> ", "- Set password (not available via SSH)"},
    {"CD ", "<OBJECT> ", "- change to object"},
    {"PWD ", nullptr, "- shows the current path"},
    {"LIST / LS ", nullptr, "- lists all objects, properties and functions in current path"},
    {"SHOW ", "<PROPERTY> ", "- Displays the selected property"},
    {"SHOW ", "<OBJECT> ", "- Displays the selected object if it's a single-property one (like StringLists)"},
    {"SET ", "<PROPERTY> <VALUE> ", "- Sets the value of a property (single line)"},
    {"SETLINES ", "<PROPERTY> <NUMBER OF LINES> ",
     "- Sets the multi-line value of a property. After the CRLF there will be <NUMBER OF LINES> more lines "
     "until the server accepts the answer"},
    {"EXECUTE ", "<FUNCTION> <VALUE> ", "- Executes the function with parameter"},
    {"TOOL ", "<TOOL> <ARGUMENTS> ", "- Executes the tool with the given arguments"},
    {"DESCRIBE ", "<PROPERTY> ", "- Displays the description for this property"},
    {"VALUES ", "<PROPERTY> ", "- Displays all valid values for this property"},
    {"MIN ", "<PROPERTY> ",
     "- Displays the minimum value of this property. For strings, this is the minimum length"},
    {"MAX ", "<PROPERTY> ",
     "- Displays the maximum value of this property. For strings, this is the maximum length"},
    {"NOP ", nullptr, "- Does nothing, but resets the idle timeout counter"},
    {"EXIT ", nullptr, "- Exits the session"},
};

// A number as SET takes it for a numeric property; false for anything else.
bool ReadNumber(const std::string& Text, bool Integer, double& Value)
{
  if (Integer)
  {
    int64_t Whole;
    if (!configtext::TryTextToInt64(Text, Whole))
      return false;
    // Value is written only on the way to success in this branch, so a caller must look at the
    // result before using it.
    Value = static_cast<double>(Whole);
    return true;
  }
  const std::string Trimmed = Trim(Text);
  if (Trimmed.empty())
    return false;
  char* End = nullptr;
  Value = std::strtod(Trimmed.c_str(), &End);
  // strtod stops at the first character it cannot use, so End must have reached the terminator:
  // "12abc" is refused. The finite test drops "inf", "nan" and overflowing input such as "1e999".
  return End && *End == 0 && std::isfinite(Value);
}

// Whether the value read back stands for the value asked for, in the
// property's terms (letter case of names and Booleans, forms of numbers).
bool SameValue(const std::string& Asked, const std::string& Current, const std::string& Type, int32_t Kind)
{
  if (Type == "boolean")
  {
    // True is the word in any letter case or a number other than 0; everything else counts as
    // false. "1" and "True" are thus the same value, and so are "0" and "False".
    auto Truth = [](const std::string& Text)
    {
      int64_t Number = 0;
      return configtext::SameText(Text, "True") || (configtext::TryTextToInt64(Text, Number) && Number != 0);
    };
    return Truth(Asked) == Truth(Current);
  }
  double A = 0;
  double B = 0;
  // Compares as numbers only if both texts can be read as such, so "1.50" equals "1.5" for a float
  // type. Otherwise the text comparisons below decide.
  if ((IsIntegerType(Type) || IsFloatType(Type)) && ReadNumber(Asked, IsIntegerType(Type), A) &&
      ReadNumber(Current, IsIntegerType(Type), B))
    return A == B;
  // Names of enumeration values are taken in any letter case; texts are
  // compared as they are.
  if (Kind == EnumerationKind)
    return configtext::SameText(Trim(Asked), Trim(Current));
  return Trim(Asked) == Trim(Current);
}

// A selection takes only its choices; a line it would drop refuses the
// whole value, which is then left as it was.
bool RefuseChoices(TStrings& List, const std::vector<std::string>& Lines, std::string& Reason)
{
  // Other string lists take any line, so there is nothing to refuse for them.
  auto* Selection = dynamic_cast<TVirtualStringsSelection*>(&List);
  if (!Selection)
    return false;
  // Runs before the caller assigns anything, which is what keeps the old value whole. Blank lines
  // are passed over and cannot cause a refusal.
  for (const std::string& Line : Lines)
    if (!Trim(Line).empty() && !Selection->IsAllowed(Trim(Line)))
    {
      Reason = "\"" + Trim(Line) + "\" is not one of the allowed values.";
      return true;
    }
  return false;
}

std::string NumberText(double Value)
{
  return FloatToStrGeneral(Value, 15);
}

// The wait grows with the number of refusals: the third one lasts 3 times a random 1000 to 2000
// ms, so about 3 to 6 seconds.
void DefaultLoginDelay(const TVThread& Thread, uint32_t FailedLogins)
{
  const uint32_t Ms = FailedLogins * NextRandomInRange(1000, 2000);
  // Sleeps in slices to notice termination early. The wait is rounded up to whole slices: 1250 ms
  // become 13 slices, or 1300 ms.
  for (uint32_t Waited = 0; Waited < Ms && !Thread.Terminated(); Waited += LoginDelaySliceMs)
    TVThread::Sleep(LoginDelaySliceMs);
}

} // namespace

// What a command answers; sent once the configurator is released.
struct TCLIConfigThread::TReply
{
  enum TKind
  {
    // Nothing to send. SetLines also uses it as the sign that its checks passed and the announced
    // lines may be read.
    rkNone,
    rkError,
    rkResult,
    rkLines,
  };

  static TReply Error(int32_t Code)
  {
    TReply Reply;
    Reply.Kind = rkError;
    Reply.Code = Code;
    return Reply;
  }
  // An error that says why; the reason is kept to one line.
  static TReply Refusal(int32_t Code, const std::string& Reason)
  {
    TReply Reply = Error(Code);
    // Each break character becomes a blank of its own, so a CRLF leaves two blanks. A raw break
    // would split the reason over several lines of the answer.
    for (char C : Reason)
      Reply.Reason += C == '\r' || C == '\n' ? ' ' : C;
    return Reply;
  }
  static TReply Result(std::string Message, std::string Value = {})
  {
    TReply Reply;
    Reply.Kind = rkResult;
    Reply.Message = std::move(Message);
    Reply.Value = std::move(Value);
    return Reply;
  }
  static TReply LinesOf(std::string Message, std::vector<std::string> Lines)
  {
    TReply Reply;
    Reply.Kind = rkLines;
    Reply.Message = std::move(Message);
    Reply.Lines = std::move(Lines);
    return Reply;
  }

  // Code and Reason belong to rkError, Message to rkResult and rkLines, Value to rkResult and
  // Lines to rkLines. Deliver reads only the fields of the given kind.
  TKind Kind = rkNone;
  int32_t Code = 0;
  std::string Reason;
  std::string Message;
  std::string Value;
  std::vector<std::string> Lines;
};

TCLIConfigThread::TCLIConfigThread(std::string ClassName, TConfigurator& Configurator,
                                   TAdminSettings& AdminSettings)
    : TVThread(std::move(ClassName)), FConfigurator(Configurator), FAdminSettings(AdminSettings),
      FSessionStartMs(GetMonotonicMilliseconds())
{
}

// CR, LF and CRLF each end one line. "a\r\n\r\nb" gives "a", "" and "b"; a break at the very end
// adds no empty line, and an empty value gives no lines at all.
std::vector<std::string> TCLIConfigThread::SplitValueLines(const std::string& Value)
{
  std::vector<std::string> Lines;
  std::string Line;
  for (size_t I = 0; I < Value.size(); ++I)
  {
    const char C = Value[I];
    if (C == '\r' || C == '\n')
    {
      Lines.push_back(std::move(Line));
      // A moved-from string has an unspecified content, so it must be cleared before the next line
      // is collected in it.
      Line.clear();
      // Skips the LF of a CRLF pair, which would otherwise count as a second, empty line.
      if (C == '\r' && I + 1 < Value.size() && Value[I + 1] == '\n')
        ++I;
    }
    else
      Line += C;
  }
  if (!Line.empty())
    Lines.push_back(std::move(Line));
  return Lines;
}

bool TCLIConfigThread::HoldsLineBreak(const std::string& Value)
{
  return Value.find_first_of("\r\n") != std::string::npos;
}

// Puts the session straight into the logged-in state, without USER and PASSWORD and without
// checking the name here. FLoginState is 0 before a name is accepted, 1 while the password is
// awaited and 2 once logged in. The name given is the one later rights checks use.
void TCLIConfigThread::SetLoggedInUser(const std::string& Name)
{
  FUserName = Name;
  FLoginState = 2;
}

void TCLIConfigThread::NewStreamDelimiter()
{
  FStreamDelimiter = NewStreamDelimiterText();
}

std::string TCLIConfigThread::HelpText() const
{
  std::string Text;
  const size_t Count = std::size(HelpEntries);
  for (size_t I = 0; I < Count; ++I)
  {
    const THelpEntry& Entry = HelpEntries[I];
    Text += Colors.ColorName + Entry.Command;
    if (Entry.Arguments)
      Text += Colors.ColorKind + Entry.Arguments;
    Text += Colors.ColorCaption + Entry.Description;
    // Breaks go between the entries only; the last one ends without a break.
    if (I + 1 < Count)
      Text += "\r\n";
    Text += Colors.ColorListEnd;
  }
  return Text;
}

// Applies only until the login is complete, and a grace time of 0 turns the limit off. RunSession
// asks after each read, so ReadLine has to return now and then for the limit to take effect.
bool TCLIConfigThread::LoginGracePassed() const
{
  return FLoginState < 2 && FLoginGraceMs > 0 && GetMonotonicMilliseconds() - FSessionStartMs > FLoginGraceMs;
}

void TCLIConfigThread::RunSession()
{
  SetStarted();
  // Restarts the clock set in the constructor, so time between creating the thread and running it
  // is not charged to the user's login grace.
  FSessionStartMs = GetMonotonicMilliseconds();
  try
  {
    SendResult("Welcome", "Welcome to the Corvalin CLI\r\n"
                          "This system requires authentication. Use the user and password commands to\r\n"
                          "log in. Type help to get a list of available commands.\r\n");
    // FIdleCounter counts reads in a row that brought nothing; a line sets it back to 0, even one
    // that is too long. The loop ends when the counter exceeds IdleLimit, on an exit request or on
    // termination.
    while (!ExitRequested() && !Terminated() && FIdleCounter <= IdleLimit)
    {
      std::string Line;
      const TLineRead Read = ReadOneLine(Line);
      FIdleCounter = Read == lrNone ? FIdleCounter + 1 : 0;
      // Tested before the line just read is executed: a PASSWORD that arrives after the grace time
      // is not looked at any more.
      if (LoginGracePassed())
      {
        Log(lsInformational,
            "[CLI] Session ended: no login within " + std::to_string(FLoginGraceMs / 1000) + " s");
        SendError(crLoginTimeout);
        RequestExit();
        break;
      }
      // An overlong line is answered but not executed, not even in part, and the session goes on.
      if (Read == lrTooLong)
        SendError(crParameterInvalid);
      else if (Read == lrLine)
        ExecuteLine(Trim(Line));
    }
    // The loop has several ways to end; only the idle one still owes the client an answer here.
    if (FIdleCounter > IdleLimit)
      SendError(crIdleTimeout);
  }
  catch (const std::exception& E)
  {
    // Reached by failures of reading or sending, and these end the session. Exceptions of a single
    // command are caught in ExecuteLine, after which the loop continues.
    Log(lsError, std::string("Exception inside CLI: ") + E.what());
  }
}

TCLIConfigThread::TLineRead TCLIConfigThread::ReadOneLine(std::string& Line)
{
  // Cleared before each read, so that a mark left by an earlier line is not taken for this one.
  FLineTooLong = false;
  if (!ReadLine(Line))
    return lrNone;
  return FLineTooLong ? lrTooLong : lrLine;
}

// Keeps a failing command from ending the session: the exception is logged, the client gets
// crUnknownError and RunSession reads on. Any hold taken in Dispatch has been released by the
// unwinding before the handler below runs.
void TCLIConfigThread::ExecuteLine(const std::string& Line)
{
  try
  {
    std::string Word;
    std::string Rest;
    SplitCLILine(Line, Word, Rest);
    Dispatch(Word, Rest);
  }
  catch (const std::exception&)
  {
    std::string Shown;
    // LoggableLine asks the configurator too, so it may fail for the same reason as the command
    // did. Without this inner handler its exception would leave ExecuteLine and end the session.
    try
    {
      Shown = LoggableLine(Line);
    }
    catch (const std::exception&)
    {
      Shown = "(not shown)";
    }
    Log(lsError, "Internal error while CLI executed line " + Shown);
    SendError(crUnknownError);
  }
}

std::string TCLIConfigThread::LoggableLine(const std::string& Line)
{
  std::string Word;
  std::string Rest;
  SplitCLILine(Line, Word, Rest);
  // Only the command word is kept, so "PASSWORD abc" is logged as "PASSWORD".
  if (Word == "PASSWORD")
    return Word;
  if (Word == "SET" || Word == "SETLINES" || Word == "EXECUTE")
  {
    const std::string Target = GetFirstArgument(Rest);
    if (configtext::Lower(FConfigurator.GetPropertyTypeName(ResolvePath(Target))) == "tpasswordstring")
      return Word + " " + Target;
  }
  return Line;
}

// Sends what a handler decided. Call it without holding the configurator, since sending depends on
// how fast the client reads.
void TCLIConfigThread::Deliver(const TReply& Reply)
{
  switch (Reply.Kind)
  {
  case TReply::rkError:
    // An error without a reason goes out as its bare code; one with a reason takes the form that
    // carries the text.
    if (Reply.Reason.empty())
      SendError(Reply.Code);
    else
      SendRefusal(Reply.Code, Reply.Reason);
    break;
  case TReply::rkResult:
    SendResult(Reply.Message, Reply.Value);
    break;
  case TReply::rkLines:
    SendLines(Reply.Message, Reply.Lines);
    break;
  case TReply::rkNone:
    break;
  }
}

void TCLIConfigThread::Dispatch(const std::string& Word, const std::string& Rest)
{
  // Answered in any login state, so a user can ask for help before logging in.
  if (Word == "HELP")
  {
    SendResult("Available commands", HelpText());
    return;
  }
  // Until login only USER and PASSWORD get further. Anything else, an empty line or EXIT included,
  // is answered with crNotAuthenticated.
  if (FLoginState < 2)
  {
    if (Word == "USER")
      User(Rest);
    else if (Word == "PASSWORD")
    {
      // A password makes sense only for a name already accepted, which is what state 1 says.
      if (FLoginState == 1)
        Password(Rest);
      else
        SendError(crUserNameFirst);
    }
    else
      SendError(crNotAuthenticated);
    return;
  }

  // An empty line counts as NOP, so pressing Enter is enough to keep a logged-in session alive.
  if (Word.empty() || Word == "NOP")
  {
    FIdleCounter = 0;
    SendResult("Idle time reset", "");
    return;
  }
  TCLICommands Command;
  if (!LookupCLICommand(Word, Command))
  {
    SendError(crUnknownCommand);
    return;
  }
  // These commands are dealt with before the hold below is taken. SETLINES waits for more lines
  // from the client and a tool runs code of its own; under the hold either could block other users
  // of the configuration for long.
  switch (Command)
  {
  case ccUSER:
  case ccPASSWORD:
    SendError(crAlreadyLoggedIn);
    return;
  case ccEXIT:
    Exit();
    return;
  case ccSETLINES:
  {
    const std::string First = GetFirstArgument(Rest);
    const std::string Others = GetOtherArguments(Rest);
    SetLines(ResolvePath(First), Others);
    return;
  }
  case ccTOOL:
    Tool(GetFirstArgument(Rest), GetOtherArguments(Rest));
    return;
  default:
    break;
  }

  // Declared outside the block so that it outlives the hold. The answer is complete by then, and a
  // slow client cannot keep the configuration locked.
  TReply Reply;
  {
    TConfiguratorHold Hold(FConfigurator);
    switch (Command)
    {
    case ccCD:
      Reply = ChangeDirectory(Rest);
      break;
    case ccPWD:
      Reply = PrintDirectory();
      break;
    case ccLIST:
    case ccLS:
    case ccDIR:
      Reply = List(ResolvePath(Rest));
      break;
    case ccSHOW:
      Reply = Show(ResolvePath(Rest));
      break;
    case ccVALUES:
      Reply = Values(ResolvePath(Rest));
      break;
    case ccMIN:
      Reply = Limit(ResolvePath(Rest), false);
      break;
    case ccMAX:
      Reply = Limit(ResolvePath(Rest), true);
      break;
    case ccDESCRIBE:
      Reply = Describe(ResolvePath(Rest));
      break;
    case ccSET:
      Reply = Set(ResolvePath(GetFirstArgument(Rest)), GetOtherArguments(Rest));
      break;
    case ccEXECUTE:
      Reply = Execute(ResolvePath(GetFirstArgument(Rest)), GetOtherArguments(Rest));
      break;
    default:
      // Catches a command that LookupCLICommand knows but that has no case in either switch.
      Reply = TReply::Error(crUnknownCommand);
      break;
    }
  }
  Deliver(Reply);
}

// Tries the text relative to the current path first and as a full path second, so a member of the
// current object wins over an equally named full path. If neither exists, the relative form is
// returned; the result is no proof of existence and the handlers check for themselves.
std::string TCLIConfigThread::ResolvePath(const std::string& Text)
{
  std::string Resolved = ResolveObjectPath(FCurrentPath, Text);
  if (FConfigurator.PathExists(Resolved))
    return Resolved;
  if (FConfigurator.PathExists(Text))
    return Text;
  return Resolved;
}

void TCLIConfigThread::User(const std::string& Name)
{
  if (FLoginState == 2)
  {
    SendError(crAlreadyLoggedIn);
    return;
  }
  if (Name.empty())
  {
    SendError(crUserNameFirst);
    return;
  }
  // The name as stored, so that every later check names the same account.
  std::string Stored;
  // The name is copied while the list is locked, and the found user is not touched after that.
  // Without a user list Stored stays empty and the login is refused.
  if (TAdminUserList* Users = FAdminSettings.GetUsers())
  {
    TLockGuard Guard(Users->GetLock());
    if (TAdminUser* Found = Users->FindUser(Name))
      Stored = Found->GetUsername();
  }
  if (Stored.empty())
  {
    // An unknown name counts towards the same limit as a wrong password and brings the same
    // growing delay.
    RefuseLogin(crUnknownUser);
    return;
  }
  SendResult("User name accepted", "");
  // USER may be repeated before PASSWORD. An accepted name replaces the former one, while a
  // refused name returns above and leaves the former name and its state in force.
  FUserName = Stored;
  FLoginState = 1;
}

void TCLIConfigThread::Password(const std::string& Password)
{
  if (FLoginState == 0)
  {
    SendError(crUserNameFirst);
    return;
  }
  if (FLoginState == 2)
  {
    SendError(crAlreadyLoggedIn);
    return;
  }
  TAdminUserList* Users = FAdminSettings.GetUsers();
  // An empty password is refused without asking the list, and the null test must stand before
  // CheckPassword. FLoginState stays 1 after a refusal, so the client may send PASSWORD again
  // without a new USER.
  if (Password.empty() || !Users || !Users->CheckPassword(FUserName, Password))
  {
    Log(lsNotice, "[CLI] Wrong password for user " + FUserName);
    RefuseLogin(crWrongPassword);
    return;
  }
  Users->UpdateLastLogin(FUserName);
  FLoginState = 2;
  // Only a complete login clears the count; an accepted user name does not.
  FFailedLogins = 0;
  Log(lsInformational, "[CLI] User " + FUserName + " logged in");
  SendResult("Password accepted", "");
}

// Shared end of refused USER and PASSWORD commands. The count goes up first, because the length of
// the delay depends on it, and the answer is sent only after the wait.
void TCLIConfigThread::RefuseLogin(int32_t Code)
{
  ++FFailedLogins;
  // A delay function that has been set replaces the built-in wait altogether and gets the new
  // count.
  if (FLoginDelay)
    FLoginDelay(FFailedLogins);
  else
    DefaultLoginDelay(*this, FFailedLogins);
  SendError(Code);
  // The client has its answer already; the exit request then makes RunSession leave its loop
  // instead of reading another attempt.
  if (FFailedLogins >= MaxLoginFailures)
  {
    Log(lsNotice, "[CLI] Session ended after " + std::to_string(FFailedLogins) + " refused logins");
    RequestExit();
  }
}

void TCLIConfigThread::Exit()
{
  SendResult("Good bye", "");
  RequestExit();
}

// Returns true only when exactly Count lines have arrived; a Count of 0 succeeds without reading.
// On false Lines may hold a part of them and the rest may still be on its way, so the callers end
// the session rather than read on.
bool TCLIConfigThread::ReadLines(int32_t Count, std::vector<std::string>& Lines)
{
  Lines.clear();
  uint32_t EmptyReads = 0;
  size_t Bytes = 0;
  // EmptyReads counts only reads in a row without a line, so a slow sender is given time as long
  // as something keeps coming.
  while (static_cast<int32_t>(Lines.size()) < Count && EmptyReads <= ReadLinesLimit && !ExitRequested() &&
         !Terminated())
  {
    std::string Line;
    const TLineRead Read = ReadOneLine(Line);
    EmptyReads = Read == lrNone ? EmptyReads + 1 : 0;
    if (Read == lrNone)
      continue;
    // Counts the bytes as received, before trimming, so blanks use up the limit too. The total
    // covers the whole block and not the single line.
    Bytes += Line.size();
    if (Read == lrTooLong || Bytes > MaxSetLinesBytes)
      return false;
    // A blank line is kept as an empty one and counts towards Count.
    Lines.push_back(Trim(Line));
  }
  return static_cast<int32_t>(Lines.size()) == Count;
}

TCLIConfigThread::TReply TCLIConfigThread::ChangeDirectory(const std::string& Rest)
{
  const std::string Path = ResolvePath(Rest);
  // A path with a property type name is a property, and one can only change to an object.
  if (!FConfigurator.FindObject(Path) || !FConfigurator.GetPropertyTypeName(Path).empty())
    return TReply::Error(crNoSuchObject);
  if (!FConfigurator.HasReadAccess(Path, FUserName))
    return TReply::Error(crNoReadPermission);
  // Set only after the checks, so a refused CD leaves the session where it was.
  FCurrentPath = Path;
  return TReply::Result("New path is " + Path);
}

TCLIConfigThread::TReply TCLIConfigThread::PrintDirectory()
{
  // The right is asked anew for each PWD rather than remembered from the CD that led here.
  if (!FConfigurator.HasReadAccess(FCurrentPath, FUserName))
    return TReply::Error(crNoReadPermission);
  return TReply::Result("Current path is " + FCurrentPath);
}

TCLIConfigThread::TReply TCLIConfigThread::Describe(const std::string& Path)
{
  if (!FConfigurator.HasReadAccess(Path, FUserName))
    return TReply::Error(crNoReadPermission);
  return TReply::Result("Description follows", FConfigurator.GetDescriptionText(Path));
}

// Returns true when reading is refused and Refusal holds the answer; on false Refusal is left
// untouched. Existence is tested first, so a wrong path is reported as missing and not as
// forbidden.
bool TCLIConfigThread::RefuseReading(const std::string& Path, TReply& Refusal)
{
  if (!FConfigurator.PathExists(Path))
    Refusal = TReply::Error(crNoSuchProperty);
  else if (!FConfigurator.HasReadAccess(Path, FUserName))
    Refusal = TReply::Error(crNoReadPermission);
  else
    return false;
  return true;
}

TCLIConfigThread::TReply TCLIConfigThread::Show(const std::string& Path)
{
  TReply Refusal;
  if (RefuseReading(Path, Refusal))
    return Refusal;
  const std::string Type = configtext::Lower(FConfigurator.GetPropertyTypeName(Path));
  const int32_t Kind = FConfigurator.GetPropertyTypeKind(Path);
  // Answered as a missing right, whatever rights the user has.
  if (Type == "tpasswordstring")
    return TReply::Error(crNoReadPermission);
  // The text comes from the held object itself: a string list gives its lines and a virtual string
  // its single value. Any other object has no text form and is not shown.
  if (Kind == ClassKind)
  {
    TPersistent* Held = FConfigurator.GetCollection(Path);
    if (!Held)
      return TReply::Error(crNoSuchProperty);
    if (auto* Lines = dynamic_cast<TStrings*>(Held))
      return TReply::LinesOf("Showing multiline value", Lines->ToVector());
    if (auto* Virtual = dynamic_cast<TConfigVirtualString*>(Held))
      return TReply::Result("Showing value", Virtual->GetAsText());
    return TReply::Error(crPropertyNotShown);
  }
  // A property the user interfaces may not read (no metadata, write only)
  // shows nothing of its value.
  if (!FConfigurator.IsPropertyReadable(Path))
    return TReply::Error(crPropertyNotShown);
  // The type is tested beside the kind, because a Boolean can carry the enumeration kind and is
  // answered below with its own words.
  if (Kind == EnumerationKind && Type != "boolean")
    return TReply::Result("Showing value", PrettifyValueName(FConfigurator.GetValue(Path)));
  // Exactly "True" is shown as True, and any other text as False.
  if (Type == "boolean")
    return TReply::Result("Showing value", FConfigurator.GetValue(Path) == "True" ? "True" : "False");
  if (IsMemoType(Type))
    return TReply::LinesOf("Showing multiline value", SplitValueLines(FConfigurator.GetValue(Path)));
  if (IsStringType(Type) || IsIntegerType(Type) || IsFloatType(Type) || IsPlainKind(Kind))
    return TReply::Result("Showing value", FConfigurator.GetValue(Path));
  return TReply::Error(crPropertyNotShown);
}

// Lists what SET would take, from one of three sources: the names of an enumeration, the choices
// of a held selection or validated string, or the fixed pair for a Boolean. Other properties have
// no finite set to show.
TCLIConfigThread::TReply TCLIConfigThread::Values(const std::string& Path)
{
  TReply Refusal;
  if (RefuseReading(Path, Refusal))
    return Refusal;
  const std::string Type = configtext::Lower(FConfigurator.GetPropertyTypeName(Path));
  const int32_t Kind = FConfigurator.GetPropertyTypeKind(Path);
  if (Kind == EnumerationKind && Type != "boolean")
  {
    // The list is owned here, so its names can be prettified in place before they are sent.
    std::unique_ptr<TStringList> Names = FConfigurator.GetEnumValues(Path);
    if (!Names)
      return TReply::Error(crUnknownError);
    PrettifyValueNames(*Names);
    return TReply::LinesOf("Showing allowed values", Names->ToVector());
  }
  if (Kind == ClassKind)
  {
    TPersistent* Held = FConfigurator.GetCollection(Path);
    if (!Held)
      return TReply::Error(crNoSuchProperty);
    TStringList Choices;
    if (auto* Selection = dynamic_cast<TVirtualStringsSelection*>(Held))
      Selection->GetChoices(Choices);
    else if (auto* Validated = dynamic_cast<TValidatedVirtualString*>(Held))
      Validated->GetChoices(Choices);
    else
      return TReply::Error(crPropertyNotShown);
    return TReply::LinesOf("Showing allowed values", Choices.ToVector());
  }
  if (Type != "boolean")
    return TReply::Error(crNotAnEnumeration);
  return TReply::LinesOf("Showing allowed values", {"True", "False"});
}

TCLIConfigThread::TReply TCLIConfigThread::Limit(const std::string& Path, bool Maximum)
{
  TReply Refusal;
  if (RefuseReading(Path, Refusal))
    return Refusal;
  if (FConfigurator.GetPropertyTypeKind(Path) == ClassKind)
    return TReply::Error(Maximum ? crObjectNoMaximum : crObjectNoMinimum);
  const double Value = Maximum ? FConfigurator.GetMaxValue(Path) : FConfigurator.GetMinValue(Path);
  // Not-a-number stands for a missing limit. It has to be tested with isnan, as it compares
  // unequal even to itself.
  if (std::isnan(Value))
    return TReply::Error(Maximum ? crPropertyNoMaximum : crPropertyNoMinimum);
  return TReply::Result(Maximum ? "Showing maximum value" : "Showing minimum value",
                        FloatToStrGeneral(Value, 15));
}

// Returns true, with Refusal filled, only for a number outside usable limits. Types that are not
// numeric pass, and so do properties without limits.
bool TCLIConfigThread::RefuseOutOfRange(const std::string& Path, const std::string& Type,
                                        const std::string& Value, TReply& Refusal)
{
  const bool Integer = IsIntegerType(Type);
  if (!Integer && !IsFloatType(Type))
    return false;
  const double Minimum = FConfigurator.GetMinValue(Path);
  const double Maximum = FConfigurator.GetMaxValue(Path);
  // Without limits the framework shows 0 for both (or no minimum at all).
  if (std::isnan(Minimum) || std::isnan(Maximum) || Maximum < Minimum || (Minimum == 0 && Maximum == 0))
    return false;
  double Number = 0;
  // What is no number at all is the setter's to refuse.
  if (!ReadNumber(Value, Integer, Number) || (Number >= Minimum && Number <= Maximum))
    return false;
  // With limits of 1 and 100 the value 250 ends up here, while 1 and 100 themselves pass. The
  // client is told both limits.
  Refusal = TReply::Refusal(crIllegalValue, "The value must lie between " + NumberText(Minimum) + " and " +
                                                NumberText(Maximum) + ".");
  return true;
}

// Sets the value and then finds out whether the setter took it, since SetValue reports nothing
// back. The old value is read first, the log watch is started next, and only then is the value
// set; the verdict needs both. A refusal is reported but nothing is rolled back here.
TCLIConfigThread::TReply TCLIConfigThread::SetAndCheck(const std::string& Path, const std::string& Value,
                                                       const std::string& Type, int32_t Kind,
                                                       const std::string& Message)
{
  // Passwords and unreadable properties are not read back. For them the log watch alone decides.
  const bool Readable = FConfigurator.IsPropertyReadable(Path) && !IsPasswordType(Type);
  const std::string Before = Readable ? FConfigurator.GetValue(Path) : std::string();
  // Has to exist before the type check and the setter run, or the lines they log on this thread
  // would be missed.
  TThreadLogWatch Watch;
  // Setters of address texts store what they get: the type decides first, as
  // on the browser's roads.
  if (!FConfigurator.AcceptsUserText(Path, Value))
    return TReply::Refusal(crIllegalValue, Watch.LastLine());
  FConfigurator.SetValue(Path, Value);
  // A first verdict from the log alone. It stands for instructions and for values that cannot be
  // read back, and is replaced below for the others.
  bool Refused = Watch.Seen();
  // A Boolean that is not stored is an instruction ("ApplySettings" may read
  // false before and after it ran): only an Error line tells a refusal.
  const bool Instruction = Type == "boolean" && !FConfigurator.IsPropertyStored(Path);
  if (Readable && !Instruction)
  {
    // A setter that keeps the old value has refused, with a line or without;
    // one that took the value may still have logged a warning at Error.
    const std::string After = FConfigurator.GetValue(Path);
    const bool Taken = SameValue(Value, After, Type, Kind);
    // Say the value was 5 and 7 is asked for. Reading back 7 is a success even if something was
    // logged, and 5 is a refusal. A third value such as 6 means the setter adjusted it: accepted
    // in silence, refused if an Error line came with it. Asking for the value already held counts
    // as taken.
    Refused = !Taken && (After == Before || Watch.Seen());
  }
  // A setter that refused without logging leaves the reason empty, and Deliver then sends the bare
  // code.
  if (Refused)
    return TReply::Refusal(crIllegalValue, Watch.Seen() ? Watch.LastLine() : std::string());
  return TReply::Result(Message);
}

// Checks existence, writability and the user's right in that order, then takes a route by kind and
// type. Held objects are changed directly and saved here; the other routes end in SetAndCheck,
// which goes through the property's setter.
TCLIConfigThread::TReply TCLIConfigThread::Set(const std::string& Path, const std::string& Value)
{
  if (!FConfigurator.PathExists(Path))
    return TReply::Error(crNoSuchProperty);
  if (!FConfigurator.IsPropertyWritable(Path))
    return TReply::Error(crPropertyNotSet);
  if (!FConfigurator.HasWriteAccess(Path, FUserName))
    return TReply::Error(crNoWritePermission);
  const std::string Type = configtext::Lower(FConfigurator.GetPropertyTypeName(Path));
  const int32_t Kind = FConfigurator.GetPropertyTypeKind(Path);
  const std::string Done = "Property value set";
  if (Kind == EnumerationKind && Type != "boolean")
  {
    std::unique_ptr<TStringList> Names = FConfigurator.GetEnumValues(Path);
    if (!Names)
      return TReply::Error(crUnknownError);
    // SHOW and VALUES present prettified names, so the user's text is mapped back with the help of
    // the full names before the setter sees it.
    return SetAndCheck(Path, RestoreValuePrefix(Value, *Names), Type, Kind, Done);
  }
  if (Kind == ClassKind)
  {
    TPersistent* Held = FConfigurator.GetCollection(Path);
    if (!Held)
      return TReply::Error(crNoSuchProperty);
    // Started before the object is changed, so that the reason for a refused choice can be passed
    // on.
    TThreadLogWatch Watch;
    if (auto* Lines = dynamic_cast<TStrings*>(Held))
    {
      std::string Reason;
      // The single value is checked as a list of one line, then becomes the whole text of the
      // list.
      if (RefuseChoices(*Lines, {Value}, Reason))
        return TReply::Refusal(crIllegalValue, Reason);
      Lines->SetText(Value);
    }
    else if (auto* Virtual = dynamic_cast<TConfigVirtualString*>(Held))
    {
      Virtual->SetAsText(Value);
      // A choice the list does not offer is refused and the old one kept.
      if (!configtext::SameText(Virtual->GetAsText(), Trim(Value)))
        return TReply::Refusal(crIllegalValue, Watch.Seen() ? Watch.LastLine() : std::string());
    }
    else
      return TReply::Error(crPropertyNotSet);
    // The held object was changed past the property's setter.
    FConfigurator.Save();
    return TReply::Result(Done);
  }
  if (Type == "tpasswordstring")
  {
    const int32_t Check = CheckNameText(Value);
    if (Check == 2 || Check == 3)
      return TReply::Error(crIllegalValue);
    return SetAndCheck(Path, Value, Type, Kind, Done);
  }
  if (Type == "boolean")
  {
    // Has to be caught before setting: SameValue takes any unknown word for false, so "maybe"
    // would pass as taken whenever the property reads False.
    if (!ReadsAsBoolean(Value))
      return TReply::Error(crIllegalValue);
    return SetAndCheck(Path, Value, Type, Kind, Done);
  }
  if (IsStringType(Type) || IsIntegerType(Type) || IsFloatType(Type) || IsMemoType(Type) || IsPlainKind(Kind))
  {
    // The limits are tested before the setter runs, so a number out of range changes nothing. For
    // string and memo types this test has no effect.
    TReply Refusal;
    if (RefuseOutOfRange(Path, Type, Value, Refusal))
      return Refusal;
    return SetAndCheck(Path, Value, Type, Kind, Done);
  }
  return TReply::Error(crPropertyNotSet);
}

// A function is a property that can be written but not read and is no password. Executing it means
// writing the argument to it, which is why the write right is required. ListLines uses the same
// test for what it lists as "Function".
TCLIConfigThread::TReply TCLIConfigThread::Execute(const std::string& Path, const std::string& Value)
{
  if (!FConfigurator.PathExists(Path))
    return TReply::Error(crNoSuchFunction);
  if (!FConfigurator.HasWriteAccess(Path, FUserName))
    return TReply::Error(crNoWritePermission);
  // Passwords read as unreadable, yet they are no functions.
  if (!FConfigurator.IsPropertyWritable(Path) || FConfigurator.IsPropertyReadable(Path) ||
      IsPasswordType(configtext::Lower(FConfigurator.GetPropertyTypeName(Path))))
    return TReply::Error(crNoSuchFunction);
  std::string Argument = Value;
  // Lets a Boolean function be executed without a value; other types receive the empty text.
  if (Argument.empty() && configtext::Lower(FConfigurator.GetPropertyTypeName(Path)) == "boolean")
    Argument = "True";
  // A function has no value to read back: what it logged at Error says it
  // could not act (an item that exists already, a name it refuses).
  TThreadLogWatch Watch;
  FConfigurator.SetValue(Path, Argument);
  if (Watch.Seen())
    return TReply::Refusal(crFunctionFailed, Watch.LastLine());
  return TReply::Result("Function executed");
}

// Works in two passes through Apply: the first checks the target before any line is read, the
// second checks again and writes. The lock is not held while the client sends, so property and
// rights may have changed in between. A Count of 0 needs no lines and clears the value in the
// first pass.
void TCLIConfigThread::SetLines(const std::string& Path, const std::string& CountText)
{
  int64_t Count = 0;
  if (!configtext::TryTextToInt64(CountText, Count))
    Count = 0;

  // The checks and the change, under the configurator's lock; Lines is
  // none for the checks alone.
  auto Apply = [&](const std::vector<std::string>* Lines) -> TReply
  {
    // Released when the lambda returns, so each pass locks only for its own duration.
    TConfiguratorHold Hold(FConfigurator);
    // Every string list LIST shows as "Stringlist" is taken here.
    TStrings* List = dynamic_cast<TStrings*>(FConfigurator.GetCollection(Path));
    const std::string Type = configtext::Lower(FConfigurator.GetPropertyTypeName(Path));
    // Takes string lists, memo types and secrets that span several lines; everything else is
    // answered as if the property did not exist.
    if (!List && !IsMemoType(Type) && !IsMultiLineSecret(Type, FConfigurator.GetMaxValue(Path)))
      return TReply::Error(crNoSuchProperty);
    if (!FConfigurator.IsPropertyWritable(Path))
      return TReply::Error(crPropertyNotSet);
    if (!FConfigurator.HasWriteAccess(Path, FUserName))
      return TReply::Error(crNoWritePermission);
    if (Count < 0 || Count > MaxSetLinesCount)
      return TReply::Error(crParameterInvalid);
    // The empty reply has the kind rkNone and tells the code below that the lines may now be read.
    if (!Lines && Count > 0)
      return {};
    // Each line ends with a break, so "a" and "b" become "a\nb\n". When clearing, Text stays
    // empty.
    std::string Text;
    if (Lines)
      for (const std::string& Line : *Lines)
        Text += Line + '\n';
    const std::string Message = Lines ? "Property value set" : "Property value cleared";
    if (!List)
    {
      // A refusal returns before Save, so only a value that was taken is saved.
      TReply Reply = SetAndCheck(Path, Text, Type, FConfigurator.GetPropertyTypeKind(Path), Message);
      if (Reply.Kind == TReply::rkError)
        return Reply;
    }
    else
    {
      std::string Reason;
      // The whole block is checked before SetText, so one line that is not allowed leaves the list
      // as it was.
      if (Lines && RefuseChoices(*List, *Lines, Reason))
        return TReply::Refusal(crIllegalValue, Reason);
      List->SetText(Text);
    }
    // A list's text was assigned past the property's setter.
    FConfigurator.Save();
    return TReply::Result(Message);
  };

  TReply Checked = Apply(nullptr);
  std::vector<std::string> Lines;
  // Must come before the first line is read, and also when the checks failed, because the client
  // sends the lines either way. The bound on Count keeps the cast within range.
  if (Count > 0 && Count <= MaxSetLinesCount &&
      IsPasswordType(configtext::Lower(FConfigurator.GetPropertyTypeName(Path))))
    HideNextLines(static_cast<int32_t>(Count));
  if (Checked.Kind != TReply::rkNone)
  {
    // The announced lines belong to this command, taken or not: they must
    // not run as commands. A count too large to take cannot be kept apart
    // from the commands behind it, so that session ends.
    if (Count > MaxSetLinesCount)
    {
      Deliver(Checked);
      Log(lsNotice,
          "[CLI] Session of " + FUserName + " ended: SETLINES announced " + std::to_string(Count) + " lines");
      RequestExit();
      return;
    }
    // The lines are read only to be dropped. If some are missing, they could still arrive and be
    // run as commands, so the session ends; the client gets the answer to its command in both
    // cases.
    if (Count > 0 && !ReadLines(static_cast<int32_t>(Count), Lines))
      RequestExit();
    Deliver(Checked);
    return;
  }
  // Count lies between 1 and MaxSetLinesCount here, as every other count has been answered above.
  if (!ReadLines(static_cast<int32_t>(Count), Lines))
  {
    // What did not arrive in time may still come: it is no command either.
    SendError(crParameterInvalid);
    Log(lsNotice, "[CLI] Session of " + FUserName + " ended: the lines of SETLINES did not arrive");
    RequestExit();
    return;
  }
  // The full set of checks runs again under a new hold, now with the lines at hand.
  Deliver(Apply(&Lines));
}

// A resolved path with a dot names the object and its tool: "a.b.check" is tool "check" of object
// "a.b". Without a dot the name is looked up at the current object.
void TCLIConfigThread::Tool(const std::string& Argument, const std::string& Arguments)
{
  const std::string Resolved = configtext::Lower(ResolvePath(Argument));
  std::string ObjectPath = FCurrentPath;
  std::string Name = Resolved;
  if (Resolved.find('.') != std::string::npos)
  {
    ObjectPath = ExtractParentPath(Resolved);
    Name = ExtractPathLeaf(Resolved);
  }
  // Decided under the hold but sent after it, so the client is not waited for while the
  // configuration is locked.
  int32_t Refusal = 0;
  {
    TConfiguratorHold Hold(FConfigurator);
    auto* Object = dynamic_cast<TConfigurableBase*>(FConfigurator.FindObject(ObjectPath));
    if (!Object || !Object->CLITools().FindTool(Name))
      Refusal = crNoSuchTool;
    // A tool acts in the name of its object: it takes the right to read it.
    else if (!FConfigurator.HasReadAccess(ObjectPath, FUserName))
      Refusal = crNoReadPermission;
  }
  if (Refusal)
  {
    SendError(Refusal);
    return;
  }
  // The tool starts without the hold taken for the checks above. False means that no tool object
  // could be made for a name the object does list.
  if (!RunTool(Name, ObjectPath, Arguments))
    SendError(crNoSuchTool);
}

bool TCLIConfigThread::RunTool(const std::string& Name, const std::string& ObjectPath,
                               const std::string& Arguments)
{
  // The default environment is built on first use, unless SetToolEnvironment has supplied one
  // before.
  if (!FToolEnvironment)
    FToolEnvironment = std::make_shared<const TCLIToolEnvironment>(DefaultToolEnvironment());
  // The tool works on this session and is destroyed when this method returns, so Run has to finish
  // its work before it comes back.
  std::unique_ptr<TCLIConfigTool> Tool =
      CreateCLIConfigTool(Name, *this, ObjectPath, Arguments, *FToolEnvironment);
  if (!Tool)
    return false;
  Tool->Run();
  return true;
}

void TCLIConfigThread::SetToolEnvironment(const TCLIToolEnvironment& Environment)
{
  FToolEnvironment = std::make_shared<const TCLIToolEnvironment>(Environment);
}

// An empty path lists the current object. Properties are turned away with crObjectNotShown, which
// tells the user that the path exists but is not an object. The read right is asked for the object
// that is finally listed.
TCLIConfigThread::TReply TCLIConfigThread::List(const std::string& Path)
{
  std::string Listed = FCurrentPath;
  if (!Trim(Path).empty())
  {
    const std::string Again = ResolvePath(Path);
    // A string list is listed as an object (of no members).
    const bool IsProperty = !FConfigurator.GetPropertyTypeName(Again).empty() &&
                            !dynamic_cast<TStrings*>(FConfigurator.GetCollection(Again));
    if (!FConfigurator.FindObject(Again) || IsProperty)
      return TReply::Error(IsProperty ? crObjectNotShown : crNoSuchObject);
    Listed = Again;
  }
  if (!FConfigurator.HasReadAccess(Listed, FUserName))
    return TReply::Error(crNoReadPermission);
  return TReply::LinesOf("Listing", ListLines(Listed));
}

// Builds one line per entry: functions first, then properties, child objects and tools. Entries
// without a caption are left out. The caller must hold the configurator and have checked the read
// right for Path.
std::vector<std::string> TCLIConfigThread::ListLines(const std::string& Path)
{
  std::vector<std::string> Lines;
  const TCLIColors& C = Colors;
  auto Quoted = [](const std::string& Caption) { return "\"" + Caption + "\""; };
  TPersistent* Object = FConfigurator.FindObject(Path);
  // A string list has no members to list.
  if (dynamic_cast<TStrings*>(Object) || dynamic_cast<TStrings*>(FConfigurator.GetCollection(Path)))
    return Lines;
  auto* Configurable = dynamic_cast<TConfigurableBase*>(Object);
  auto ChildPath = [&](const std::string& Name) { return ResolvePath(ResolveObjectPath(Path, Name)); };

  {
    const int32_t PropertyCount = FConfigurator.GetPropertyCount(Path);
    // Asked once for the whole object. Without the write right the user sees no functions, as
    // EXECUTE would refuse them.
    const bool MayWrite = FConfigurator.HasWriteAccess(Path, FUserName);
    for (int32_t I = 0; I < PropertyCount; ++I)
    {
      const std::string Name = FConfigurator.GetPropertyName(Path, I);
      const std::string Child = ChildPath(Name);
      if (!MayWrite || !FConfigurator.IsPropertyWritable(Child) || FConfigurator.IsPropertyReadable(Child) ||
          IsPasswordType(configtext::Lower(FConfigurator.GetPropertyTypeName(Child))))
        continue;
      const std::string Caption = FConfigurator.GetVisibleName(Child);
      if (!Caption.empty())
        Lines.push_back(C.ColorName + Name + " " + C.ColorKind + "Function " + C.ColorCaption +
                        Quoted(Caption) + C.ColorListEnd);
    }
    for (int32_t I = 0; I < PropertyCount; ++I)
    {
      const std::string Name = FConfigurator.GetPropertyName(Path, I);
      const std::string Child = ChildPath(Name);
      const std::string Type = configtext::Lower(FConfigurator.GetPropertyTypeName(Child));
      // A password is listed, never with its value, where it may be set.
      const bool Listable = FConfigurator.IsPropertyReadable(Child) ||
                            (IsPasswordType(Type) && FConfigurator.IsPropertyWritable(Child));
      if (IsAccessGroupName(Name) || !Listable)
        continue;
      const std::string Caption = FConfigurator.GetVisibleName(Child);
      if (Caption.empty())
        continue;
      const int32_t Kind = FConfigurator.GetPropertyTypeKind(Child);
      // Lists string lists and virtual strings only. Other held objects are skipped here, and
      // those that are configurable can appear among the child objects below.
      if (Type.empty() || Kind == ClassKind)
      {
        TPersistent* Held = FConfigurator.GetCollection(Child);
        if (dynamic_cast<TStrings*>(Held))
          Lines.push_back(C.ColorName + Name + " " + C.ColorKind + "Stringlist" + C.ColorCaption + " " +
                          Quoted(Caption) + C.ColorListEnd);
        else if (dynamic_cast<TConfigVirtualString*>(Held))
          Lines.push_back(C.ColorName + Name + " " + C.ColorKind + "Enumeration" + C.ColorCaption + " " +
                          Quoted(Caption) + " " + C.ColorValue + FConfigurator.GetValue(Child) +
                          C.ColorListEnd);
        continue;
      }
      // Stays empty unless one of the branches below fills it; the entry then shows its name, kind
      // and caption without a value.
      std::string Value;
      if (IsStringType(Type) || IsIntegerType(Type) || IsFloatType(Type) || Type == "boolean")
        Value = " " + C.ColorValue + FConfigurator.GetValue(Child);
      else if (Kind == EnumerationKind && !IsPasswordType(Type))
        Value = " " + C.ColorValue + PrettifyValueName(FConfigurator.GetValue(Child));
      Lines.push_back(C.ColorName + Name + " " + C.ColorKind + KindWord(Type, Kind) + C.ColorCaption + " " +
                      Quoted(Caption) + Value + C.ColorListEnd);
    }
    const int32_t ChildCount = FConfigurator.GetChildObjectCount(Path);
    for (int32_t I = 0; I < ChildCount; ++I)
    {
      const std::string Name = FConfigurator.GetChildObjectName(Path, I);
      if (IsAccessGroupName(Name))
        continue;
      const std::string Child = ChildPath(Name);
      // Each child is asked for its own read right. One the user may not read is missing from the
      // list, with no hint that it exists.
      if (!FConfigurator.HasReadAccess(Child, FUserName))
        continue;
      // A collection is held by its property too; any other held value is
      // listed as a property above.
      TPersistent* Held = FConfigurator.GetCollection(Child);
      if (Held && !dynamic_cast<TConfigurableBase*>(Held))
        continue;
      // Only configurable objects are listed as children.
      if (!dynamic_cast<TConfigurableBase*>(FConfigurator.FindObject(Child)))
        continue;
      const std::string Caption = FConfigurator.GetVisibleName(Child);
      if (!Caption.empty())
        Lines.push_back(C.ColorName + Name + " " + C.ColorKind + "Object " + C.ColorCaption +
                        Quoted(Caption) + C.ColorListEnd);
    }
  }
  if (Configurable)
  {
    const TConfigToolList& Tools = Configurable->CLITools();
    for (int32_t I = 0; I < Tools.GetCount(); ++I)
    {
      const TConfigToolInfo* Tool = Tools.GetTool(I);
      // Names are shown in upper case, yet can be typed in any case, because Tool lowers them
      // before the lookup.
      if (Tool && !Tool->Caption.empty())
        Lines.push_back(C.ColorName + configtext::Upper(Tool->Name) + " " + C.ColorKind + "Tool " +
                        C.ColorCaption + Quoted(Tool->Caption) + C.ColorListEnd);
    }
  }
  return Lines;
}

} // namespace corvalin
