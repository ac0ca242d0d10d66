/*
 * Serves the browser's configurator requests: it signs users in, checks their session and runs the
 * named action. HandleRequest fills a TContext with the action, the path, the user and the log
 * prefix, and hands it to Dispatch, which finds the action in a table, settles the rights and
 * calls the handler. The login actions and "ignore" branch off before the session check. Handlers
 * mostly delegate to the object tree, the property form or the message bus, and return the
 * finished reply text. The serial text and page title are shared between threads under FTextLock.
 */
#include "configeditors/ajaxconfigprocessor.h"

#include "config/adminusers.h"
#include "config/configurator.h"
#include "configeditors/ajaxmessagebus.h"
#include "configeditors/ajaxobjecttree.h"
#include "configeditors/ajaxpropertyform.h"
#include "configeditors/ajaxtexts.h"
#include "foundation/datetimetext.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "httpserver/httpparameters.h"
#include "httpserver/sessionlist.h"
#include "webui/ajaxmessagehandler.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace corvalin
{

namespace
{

// Counted in bytes of the name as typed, before escaping; an escaped byte takes four characters in
// the log.
constexpr size_t MaxAuditUserName = 64;

std::string UpperCase(std::string_view Text)
{
  // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
  // char above 0x7F can have.
  std::string Out(Text);
  std::transform(Out.begin(), Out.end(), Out.begin(),
                 [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
  return Out;
}

// The upper-cased values of every parameter named Name in any letter case,
// in request order.
std::vector<std::string> ValuesNamed(const THTTPParameterList& Parameters, std::string_view Name)
{
  // Name itself is compared as given, so callers must pass it in upper case. For example,
  // "Inspect=a.b" and "INSPECT=c" yield "A.B" and "C" for the name "INSPECT".
  std::vector<std::string> Values;
  for (int32_t I = 0; I < Parameters.Count(); ++I)
    if (UpperCase(Parameters.Name(I)) == Name)
      Values.push_back(UpperCase(Parameters.ValueAt(I)));
  return Values;
}

// The inspect list of a request, "ROOT" as the empty root path.
std::vector<std::string> InspectList(const THTTPParameterList& Parameters)
{
  std::vector<std::string> Paths = ValuesNamed(Parameters, "INSPECT");
  for (std::string& Path : Paths)
    if (Path == "ROOT")
      Path.clear();
  return Paths;
}

// Actions that change the configuration.
bool IsChangingAction(const std::string& Action)
{
  // Must be kept in step with the table in Actions(): a changing action missing here would skip
  // the foreign-origin refusal in Dispatch. The comparison is case-sensitive, as is the table
  // lookup, so "Submit" is neither listed here nor run there.
  static const char* const Names[] = {"submit",       "execute",       "additem",
                                      "insertitem",   "deleteitem",    "moveitemup",
                                      "moveitemdown", "moveitemtotop", "moveitemtobottom"};
  return std::any_of(std::begin(Names), std::end(Names), [&](const char* Name) { return Action == Name; });
}

// Accepts the text only when the whole of it is a number that fits: "42" gives 42, while "42x", an
// empty text and an overflowing number give -1.
int64_t ParseFromID(const std::string& Text)
{
  int64_t Value = -1;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  if (Error != std::errc() || End != Text.data() + Text.size() || Text.empty())
    return -1;
  return Value;
}

std::string QuotedList(const std::vector<std::string>& Names)
{
  // Builds the inside of a JavaScript array without its brackets: the names A and B become "A",
  // "B", and no names give an empty text.
  std::string Out;
  for (const std::string& Name : Names)
  {
    if (!Out.empty())
      Out += ", ";
    Out += "\"" + EscapeJavaScript(Name) + "\"";
  }
  return Out;
}

// These constants are complete reply bodies that are sent as they stand, so they must remain
// well-formed object texts.
const char* const NoObjectReply = "{ \"success\": false, \"errormsg\": \"This object does not exist\"}";
const char* const InvalidSessionReply =
    "{\"success\": false, \"data\": [], \"errormsg\": \"Invalid session ID\"}";
const char* const SuccessReply = "{ \"success\": true, \"errormsg\": \"\"}";

} // namespace

// Makes a typed user name fit for the "[user@address]" part of a log line. Control characters and
// brackets become hex escapes, so a name can neither start a new line nor close the bracket early:
// "a]b" is logged as "a\x5Db". The backslash is escaped too, so a name that spells out such an
// escape stays distinguishable from a real one.
std::string AuditUserName(std::string_view User)
{
  std::string Out;
  const size_t Shown = std::min(User.size(), MaxAuditUserName);
  for (size_t I = 0; I < Shown; ++I)
  {
    const unsigned char C = static_cast<unsigned char>(User[I]);
    if (C < 0x20 || C == 0x7F || C == '[' || C == ']' || C == '\\')
    {
      // Room for the backslash, the x, two hex digits and the terminating zero.
      char Hex[5];
      std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Out += Hex;
    }
    else
      Out += static_cast<char>(C);
  }
  // Marks a shortened name: one of 70 bytes shows its first 64, followed by the dots.
  if (User.size() > Shown)
    Out += "...";
  return Out;
}

// What a request carries from the check to its handler.
struct TAjaxConfigProcessor::TContext
{
  // Keeps a reference to the request, not a copy, so a context must not outlive the HandleRequest
  // call that created it.
  TContext(const TAjaxRequest& R, std::string A, std::string I)
      : Request(R), Action(std::move(A)), Inspect(std::move(I))
  {
  }
  const TAjaxRequest& Request;
  std::string Action;
  std::string Inspect;
  std::string User;
  std::string Prefix;
  // Both rights stay false for actions that need no object; Dispatch sets them only after the
  // object has been found.
  bool CanRead = false;
  bool CanWrite = false;
};

// Tells Dispatch which refusals to make before the handler runs. With arNone it refuses nothing
// for lack of rights, and handlers such as Submit receive CanRead and CanWrite as arguments
// instead.
enum TActionRights
{
  arNone,
  arRead,
  // Read, then write, on every path of the inspect list.
  arReadThenWriteAll,
  // Read on every path of the inspect list; the write right holds only
  // where it holds on every path.
  arReadAll,
};

struct TAjaxConfigProcessor::TAction
{
  // Compared exactly with the request's "action" parameter; the first match in the table wins.
  const char* Name;
  // When set, the inspect path must be found before anything else happens, and the user's rights
  // on it are looked up.
  bool NeedsObject;
  TActionRights Rights;
  // The refusal without the read right.
  const char* NoReadReply;
  // None: the action's handler is not part of this processor yet; the
  // checks run and the body stays empty.
  std::string (*Handler)(TAjaxConfigProcessor&, TContext&);
};

namespace
{
// The two texts differ only in the blank before the closing brace.
const char* const NoViewReply =
    "{ \"success\": false, \"errormsg\": \"You do not have the permissions to view the selected object\"}";
const char* const NoViewEditorsReply =
    "{ \"success\": false, \"errormsg\": \"You do not have the permissions to view the selected object\" }";
} // namespace

const std::vector<TAjaxConfigProcessor::TAction>& TAjaxConfigProcessor::Actions()
{
  using P = TAjaxConfigProcessor;
  // Built once, on first use, and then only read, so threads can share it without a lock. The
  // lambdas capture nothing, which lets them convert to the plain function pointer in TAction; the
  // processor therefore comes in as Self.
  static const std::vector<TAction> Table = {
      {"welcome", false, arNone, nullptr, [](P& Self, TContext&) { return Self.GetWelcomeMessage(); }},
      {"infoheader", true, arNone, nullptr, [](P& Self, TContext& C) { return Self.GetInfoHeader(C.User); }},
      {"list", true, arNone, nullptr,
       [](P& Self, TContext& C) { return Self.GetTreeChildren(C.User, C.Prefix, C.Inspect); }},
      // The node of an object names it and its children: only for a reader.
      {"treeitem", true, arRead, NoViewReply,
       [](P& Self, TContext& C) { return Self.GetTreeItem(C.User, C.Prefix, C.Inspect); }},
      {"submit", true, arNone, nullptr,
       [](P& Self, TContext& C)
       {
         // The property values come from the unfiltered parameters when the caller supplied them,
         // while the paths are always taken from the filtered ones.
         return Self.Submit(C.User, C.Prefix, InspectList(C.Request.Parameters), C.CanRead, C.CanWrite,
                            C.Request.Values ? *C.Request.Values : C.Request.Parameters);
       }},
      {"execute", true, arNone, nullptr,
       [](P& Self, TContext& C)
       {
         return Self.ExecuteFunction(C.User, C.Prefix, C.Inspect, C.CanRead, C.CanWrite,
                                     C.Request.Parameters.Value("functionvalue"));
       }},
      {"additem", true, arNone, nullptr,
       [](P& Self, TContext& C) {
         return Self.AddItem(C.Prefix, C.Inspect, C.CanRead, C.CanWrite, C.Request.Parameters.Value("item"));
       }},
      {"insertitem", true, arNone, nullptr,
       [](P& Self, TContext& C) {
         return Self.InsertItem(C.Prefix, C.Inspect, C.CanRead, C.CanWrite,
                                C.Request.Parameters.Value("item"));
       }},
      {"deleteitem", true, arNone, nullptr,
       [](P& Self, TContext& C) {
         return Self.DeleteItems(C.User, C.Prefix, InspectList(C.Request.Parameters), C.CanRead, C.CanWrite);
       }},
      {"itemlist", true, arNone, nullptr,
       [](P& Self, TContext& C) { return Self.GetItemList(C.User, C.Prefix, C.Inspect); }},
      {"moveitemup", true, arNone, nullptr,
       [](P& Self, TContext& C)
       {
         return Self.MoveItemUp(C.User, C.Prefix, C.Inspect, C.Request.Parameters.Value("item"), C.CanRead,
                                C.CanWrite);
       }},
      {"moveitemdown", true, arNone, nullptr,
       [](P& Self, TContext& C)
       {
         return Self.MoveItemDown(C.User, C.Prefix, C.Inspect, C.Request.Parameters.Value("item"), C.CanRead,
                                  C.CanWrite);
       }},
      {"moveitemtotop", true, arNone, nullptr,
       [](P& Self, TContext& C)
       {
         return Self.MoveItemToTop(C.User, C.Prefix, C.Inspect, C.Request.Parameters.Value("item"), C.CanRead,
                                   C.CanWrite);
       }},
      {"moveitemtobottom", true, arNone, nullptr,
       [](P& Self, TContext& C)
       {
         return Self.MoveItemToBottom(C.User, C.Prefix, C.Inspect, C.Request.Parameters.Value("item"),
                                      C.CanRead, C.CanWrite);
       }},
      {"logout", false, arNone, nullptr, [](P& Self, TContext& C) { return Self.Logout(C); }},
      // A property's values tell what the object holds: only for a reader.
      {"enumlist", true, arRead, NoViewReply,
       [](P& Self, TContext& C) { return Self.GetEnumList(C.Prefix, C.Inspect); }},
      {"description", true, arRead, NoViewReply, [](P& Self, TContext& C) { return Self.Description(C); }},
      {"status", true, arRead, NoViewReply,
       [](P& Self, TContext& C) { return Self.GetStatusView(C.Prefix, C.Inspect, C.CanRead, C.CanWrite); }},
      {"editors", true, arRead, NoViewEditorsReply,
       [](P& Self, TContext& C) {
         return Self.GetEditorForm(C.User, C.Prefix, C.Request.SessionID, C.Inspect, C.CanRead, C.CanWrite);
       }},
      {"multieditors", true, arReadThenWriteAll, nullptr,
       [](P& Self, TContext& C)
       { return Self.GetMultiEditorForm(C.Prefix, InspectList(C.Request.Parameters), true, true); }},
      // The form shows every object: each one needs the read right, and its
      // fields are writable only with the write right on all of them.
      {"tool", true, arReadAll, NoViewReply,
       [](P& Self, TContext& C) {
         // CanWrite has been narrowed by Dispatch to what holds on all the listed paths, so a
         // single flag serves the whole form.
         return Self.GetMultiEditorForm(C.Prefix, InspectList(C.Request.Parameters), C.CanRead, C.CanWrite);
       }},
      {"createinstance", false, arNone, nullptr,
       [](P& Self, TContext& C) { return Self.Instances(C, true, false); }},
      {"attachinstance", false, arNone, nullptr,
       [](P& Self, TContext& C) { return Self.Instances(C, false, true); }},
      {"destroyinstance", false, arNone, nullptr,
       [](P& Self, TContext& C) { return Self.Instances(C, false, false); }},
      {"messages", false, arNone, nullptr, [](P& Self, TContext& C) { return Self.Messages(C); }},
      {"loglines", false, arNone, nullptr, [](P& Self, TContext& C) { return Self.LogLines(C); }},
  };
  return Table;
}

TAjaxConfigProcessor::TAjaxConfigProcessor(TConfigurator& Configurator, TAdminUserList& Users,
                                           TAjaxMessageBus* Bus)
    : FConfigurator(Configurator), FUsers(Users), FBus(Bus)
{
  // The default source is the log of this process. LogLines calls whatever is stored here and
  // treats an empty function as a history without records.
  FLogHistory = [](std::vector<TLogEntry>& Records, int64_t From)
  { TAjaxLogHistory::ProcessLog().CopySince(Records, From); };
}

// Holds up the calling thread, so it must not be called while FTextLock is held. It serves both
// refusals in CheckLogin and the missing session in HandleRequest.
void TAjaxConfigProcessor::FailureDelay()
{
  FClock->Sleep(1000 + FRandom->NextInRange(0, 1000));
}

void TAjaxConfigProcessor::SetPageTexts(const std::string& SerialText, const std::string& PageTitle)
{
  // Both texts change under one lock, and LoginPage copies both under one lock, so a page never
  // mixes an old serial with a new title.
  TLockGuard Guard(FTextLock);
  FSerialText = SerialText;
  FPageTitle = PageTitle;
}

TAjaxReply TAjaxConfigProcessor::HandleRequest(const TAjaxRequest& Request)
{
  const THTTPParameterList& Parameters = Request.Parameters;
  // Paths are handled in upper case from here on, whereas the action keeps its spelling.
  TContext Context(Request, Parameters.Value("action"), UpperCase(Parameters.Value("inspect")));
  if (Context.Inspect == "ROOT")
    Context.Inspect.clear();
  const std::string Client = AddressToStr(Request.Client);

  // Answered without a session, a delay or a log entry.
  if (Context.Action == "ignore")
    return {SuccessReply};
  if (Context.Action == "validatelogin" || Context.Action == "login")
  {
    // No session exists yet, so the user is the name as typed. It goes through AuditUserName
    // before it reaches the log prefix.
    Context.User = Parameters.Value("username");
    Context.Prefix = "[WEBCONFIG] [" + AuditUserName(Context.User) + "@" + Client + "] ";
    if (Context.Action == "login")
      return Login(Context);
    // "validatelogin" only reports whether the password is right; it creates no session and sets
    // no cookie, unlike "login".
    if (CheckLogin(Context, Context.User, Parameters.Value("password")))
      return {SuccessReply};
    return {"{ \"success\": false, \"errormsg\": \"Wrong username or password\"}"};
  }

  TSessionList* Sessions = Request.Sessions;
  const std::string& ID = Request.SessionID;
  // A session that another realm of the same server handed out does not count here, even if it is
  // valid for this address.
  if (Sessions && !ID.empty() && Sessions->GetSessionRealm(ID, Request.Client) == AjaxConfigRealm)
    Context.User = Sessions->GetSessionUserName(ID, Request.Client);
  // One test covers no session list, no id, a wrong realm and a session without a user, so the
  // client cannot tell these cases apart.
  if (Context.User.empty())
  {
    FailureDelay();
    return {InvalidSessionReply};
  }
  Context.Prefix = "[WEBCONFIG] [" + AuditUserName(Context.User) + "@" + Client + "] ";
  // Sessions cannot be null at this point, since the user name was read from it. Each accepted
  // request renews the lifetime, whichever action it names.
  Sessions->ExtendSession(ID, AjaxSessionLifetime, Request.Client);
  return {Dispatch(Context)};
}

// Applies the checks in a fixed order: known action, existing object, origin of a change, rights,
// and then the handler. An earlier refusal hides the later ones, so a foreign page's change to a
// missing object is answered with the missing object.
std::string TAjaxConfigProcessor::Dispatch(TContext& Context)
{
  const auto& Table = Actions();
  const auto Action =
      std::find_if(Table.begin(), Table.end(), [&](const TAction& A) { return Context.Action == A.Name; });
  // An unknown action gets an empty body, not an error text.
  if (Action == Table.end())
    return std::string();
  if (Action->NeedsObject)
  {
    if (!FConfigurator.FindObject(Context.Inspect))
      return NoObjectReply;
    // These rights are for the single path in Context.Inspect; the two list modes below look at
    // the further paths.
    Context.CanRead = FConfigurator.HasReadAccess(Context.Inspect, Context.User);
    Context.CanWrite = FConfigurator.HasWriteAccess(Context.Inspect, Context.User);
  }
  // Both conditions are needed. A browser attaches a cookie by itself, even to a request started
  // by another site's page, whereas a sessionid parameter has to be known to the page that sends
  // it.
  if (IsChangingAction(Context.Action) && Context.Request.SessionFromCookie && Context.Request.ForeignOrigin)
  {
    Log(lsNotice, Context.Prefix + "Change from another site's page refused");
    return "{\"success\": false, \"data\": [], \"errormsg\": \"Changes are accepted from this appliance's "
           "own pages only\"}";
  }
  if (Action->Rights == arRead && !Context.CanRead)
    return Action->NoReadReply;
  if (Action->Rights == arReadAll)
  {
    // One unreadable path refuses the whole request. A path without the write right only clears
    // CanWrite, and nothing sets it again: write rights of yes, no, yes end as no.
    for (const std::string& Path : InspectList(Context.Request.Parameters))
    {
      if (!FConfigurator.HasReadAccess(Path, Context.User))
        return Action->NoReadReply;
      Context.CanWrite = Context.CanWrite && FConfigurator.HasWriteAccess(Path, Context.User);
    }
  }
  if (Action->Rights == arReadThenWriteAll)
  {
    // Two passes, so that a missing read right is reported ahead of a missing write right whatever
    // the order of the paths. If the first path is read-only and the second unreadable, the reply
    // is the refusal to edit, not the one to change.
    const std::vector<std::string> Paths = ValuesNamed(Context.Request.Parameters, "INSPECT");
    for (const std::string& Path : Paths)
      if (!FConfigurator.HasReadAccess(Path == "ROOT" ? "" : Path, Context.User))
        return "{ \"success\": false, \"errormsg\": \"You do not have the permissions to edit one or more of "
               "the selected objects\"}";
    for (const std::string& Path : Paths)
      if (!FConfigurator.HasWriteAccess(Path == "ROOT" ? "" : Path, Context.User))
        return "{ \"success\": false, \"errormsg\": \"You do not have the permissions to change one or more "
               "of the selected objects\"}";
  }
  return Action->Handler ? Action->Handler(*this, Context) : std::string();
}

// Shared by both login actions. The throttle is asked before the password is checked, and it is
// told about each checked attempt, by client address and by user name.
bool TAjaxConfigProcessor::CheckLogin(TContext& Context, const std::string& User, const std::string& Password)
{
  const std::string Client = AddressToStr(Context.Request.Client);
  if (FThrottle.Blocked(Client, User) > 0)
  {
    // Shut out: the password is not even looked at, and the window's one
    // line has been written when it opened.
    FailureDelay();
    return false;
  }
  if (FUsers.CheckPassword(User, Password))
  {
    FThrottle.Succeeded(Client, User);
    return true;
  }
  std::string Notice;
  // Recorded ahead of the delay, so that parallel attempts are counted without waiting for this
  // one. The result is true when this failure opened a new block, and Notice then holds the line
  // to log.
  const bool NewWindow = FThrottle.Failed(Client, User, Notice);
  FailureDelay();
  Log(lsNotice, Context.Prefix + "Wrong password entered");
  if (NewWindow)
    Log(lsNotice, Context.Prefix + Notice);
  return false;
}

TAjaxReply TAjaxConfigProcessor::Login(TContext& Context)
{
  const std::string Password = Context.Request.Parameters.Value("password");
  // The empty reply carries neither text nor session id, so the web module sets no cookie.
  if (!CheckLogin(Context, Context.User, Password))
    return {};
  TSessionList* Sessions = Context.Request.Sessions;
  // The session carries the user as the configuration spells it, so every
  // rights check after this names the same user.
  const TAdminUser* Account = FUsers.FindUser(Context.User);
  // Falls back to the typed name if the account can no longer be found after the password check.
  const std::string User = Account ? Account->GetUsername() : Context.User;
  const std::string ID =
      Sessions ? Sessions->CreateSession(User, AjaxConfigRealm, Context.Request.Client) : std::string();
  // Reached without a session list as well as when the list hands out no id. The password was
  // right, so this is logged as an error and not counted as a failed login.
  if (ID.empty())
  {
    Log(lsError, Context.Prefix + "No web session could be created");
    return {};
  }
  Sessions->ExtendSession(ID, AjaxSessionLifetime, Context.Request.Client);
  Log(lsInformational, Context.Prefix + "User logged in");
  // The second value is the new session id, which the web module turns into the cookie.
  return {LoginPage(ID), ID};
}

std::string TAjaxConfigProcessor::LoginPage(const std::string& SessionID)
{
  std::string Serial;
  std::string Title;
  {
    // The lock covers only the copying; the page is built from the copies after it is released.
    TLockGuard Guard(FTextLock);
    Serial = FSerialText;
    Title = FPageTitle;
  }
  // Without a configured title, the page is named after the serial text and the product, joined by
  // " - ".
  if (Title.empty())
    Title = Serial + " - " + FProductName;
  std::string Alerts = "<script type=\"text/javascript\">var LoginAlerts = new Array(" + GetLoginAlerts();
  // Drops a comma left at the end of the alert list, because older script engines reject an
  // argument list that ends in one. With no alerts the text ends in the opening bracket and stays
  // as it is.
  if (!Alerts.empty() && Alerts.back() == ',')
    Alerts.pop_back();
  return BuildLoginPage(Title, SessionID, FProductName, Serial, Alerts + ");</script>\r\n");
}

std::string TAjaxConfigProcessor::GetWelcomeMessage()
{
  // Escaped twice for two layers: the product name for HTML, then the whole markup for the
  // JavaScript string that carries it.
  return "{\"success\": true, \"welcomemsg\": \"" +
         EscapeJavaScript("<h1>Welcome to the " + EscapeHTML(FProductName) + WelcomeText(false)) +
         "\", \"displaymode\": \"normal\"}";
}

std::string TAjaxConfigProcessor::GetInfoHeader(const std::string& User)
{
  return BuildInfoHeader(User, std::string());
}

std::string TAjaxConfigProcessor::BuildInfoHeader(const std::string& User, const std::string& HeaderHTML)
{
  std::string Serial;
  {
    TLockGuard Guard(FTextLock);
    Serial = FSerialText;
  }
  TInfoHeaderPicture Picture{FPicturePath, FPictureWidth, FPictureHeight};
  // HeaderHTML replaces the whole default label and is inserted unescaped, so it must be finished
  // HTML. GetInfoHeader passes none and gets the product, serial and user, each escaped.
  const std::string Label = !HeaderHTML.empty()
                                ? HeaderHTML
                                : "<h1>" + EscapeHTML(FProductName) + "</h1>" + EscapeHTML(Serial) +
                                      "<br />Logged in as: " + EscapeHTML(User);
  return BuildInfoHeaderReply(Picture, Label);
}

std::string TAjaxConfigProcessor::Description(TContext& Context)
{
  return BuildDescriptionReply(FConfigurator.GetVisibleName(Context.Inspect),
                               FConfigurator.GetDescriptionHTML(Context.Inspect));
}

std::string TAjaxConfigProcessor::Logout(TContext& Context)
{
  // The session goes first, then its message queue on the bus. The log line can still name the
  // user because the prefix was built before the handler ran.
  if (TSessionList* Sessions = Context.Request.Sessions)
    Sessions->DeleteSession(Context.Request.SessionID, Context.Request.Client);
  if (FBus)
    FBus->CloseSession(Context.Request.SessionID);
  Log(lsInformational, Context.Prefix + "User logged out");
  return "{\"success\": true, \"data\": []}";
}

// Serves three actions through two flags: Create makes a new instance, Attach joins the named
// ones, and neither flag destroys them.
std::string TAjaxConfigProcessor::Instances(TContext& Context, bool Create, bool Attach)
{
  const std::string& ID = Context.Request.SessionID;
  if (Create)
  {
    // Only creation fails without a bus, since there would be no instance id to return. Attaching
    // and destroying then do nothing and still report success.
    if (!FBus)
      return "{ \"success\": false, \"errormsg\": \"Messages are not available\"}";
    return "{ \"success\": true, \"instanceid\": \"" + EscapeJavaScript(FBus->CreateTempInstance(ID)) + "\"}";
  }
  // ValuesNamed upper-cases the names, so the reply lists them in upper case, not as they were
  // sent.
  const std::vector<std::string> Names = ValuesNamed(Context.Request.Parameters, "INSTANCE");
  if (FBus)
    for (const std::string& Name : Names)
    {
      if (Attach)
        FBus->AttachInstance(ID, Name);
      else
        FBus->DestroyInstance(ID, Name);
    }
  return "{ \"success\": true, \"instanceids\": [" + QuotedList(Names) + "]}";
}

// A long poll: the request waits on its connection thread until a message arrives or the attempts
// run out, which spares the browser from asking constantly.
std::string TAjaxConfigProcessor::Messages(TContext& Context)
{
  std::vector<std::string> Items;
  const std::string& ID = Context.Request.SessionID;
  if (FBus)
  {
    if (FBus->FetchMessages(ID, Items))
    {
      // Gather what follows the first item closely into the same reply.
      FClock->Sleep(MessageGatherMs);
      FBus->FetchMessages(ID, Items);
    }
    else
      for (int32_t Attempt = 1; Attempt < MessagePollAttempts; ++Attempt)
      {
        FClock->Sleep(MessagePollStepMs);
        if (FBus->FetchMessages(ID, Items))
          break;
      }
  }
  if (Items.empty())
    return "{\"success\": true, \"messages\": [], \"msgcount\": 0}";
  std::string Joined;
  for (const std::string& Item : Items)
  {
    if (!Joined.empty())
      Joined += ",";
    // Items are inserted without quoting or escaping, so each must already be a complete
    // JavaScript value.
    Joined += Item;
  }
  return "{ \"success\": true, \"messages\": [" + Joined +
         "], \"msgcount\": " + std::to_string(Items.size()) + "}\r\n";
}

std::string TAjaxConfigProcessor::ObjectPathOf(std::string_view Message)
{
  // The bus names the same object in its pushed log items; the log view
  // only links it when the tree has it.
  std::string Path = TAjaxMessageHandler::LogRecordObjectPath(Message);
  return !Path.empty() && FConfigurator.PathExists(Path) ? Path : std::string();
}

std::string TAjaxConfigProcessor::LogLines(TContext& Context)
{
  // Without a usable "fromid" this is -1, and the history is then read from 0.
  int64_t Highest = ParseFromID(Context.Request.Parameters.Value("fromid"));
  std::vector<TLogEntry> Records;
  if (FLogHistory)
    FLogHistory(Records, std::max<int64_t>(Highest, 0));
  std::string Reply;
  // With nothing new, the client gets its own id back and can ask again from the same place.
  if (Records.empty())
    Reply = "{\"success\": true, \"data\": [], highestid: " + std::to_string(Highest) + "}";
  else
  {
    Reply = "{ \"success\": true, \"data\": [";
    for (size_t I = 0; I < Records.size(); ++I)
    {
      const TLogEntry& Record = Records[I];
      if (I > 0)
        Reply += ",\r\n";
      Reply += "{ \"id\": " + std::to_string(Record.SequenceNumber) + ", \"Timestamp\": \"" +
               DateTimeToISO8601Str(Record.TimeStamp) + "\", \"Severity\": \"" +
               std::string(SeverityName(Record.Severity)) + "\", Object: \"" +
               EscapeJavaScript(ObjectPathOf(Record.Message())) + "\", \"Message\": \"" +
               EscapeJavaScript(Record.Message()) + "\"}";
    }
    // Takes the last record for the highest, so the history source must deliver its records in
    // ascending sequence order.
    Highest = Records.back().SequenceNumber;
    Reply += "], logcount: " + std::to_string(Records.size()) + ", highestid: " + std::to_string(Highest) +
             "}\r\n";
  }
  if (FBus)
  {
    FBus->OpenSession(Context.Request.SessionID, Highest + 1);
    // These two instances are attached by the server itself; the page does not have to send
    // "attachinstance" for them.
    FBus->AttachInstance(Context.Request.SessionID, "msgbox");
    FBus->AttachInstance(Context.Request.SessionID, "browser");
  }
  return Reply;
}

// The configurator splits a path into an object and a remainder. Only an empty remainder means
// that the path names the object itself and not something below it, such as a property.
bool TAjaxConfigProcessor::NamesObject(const std::string& Path)
{
  std::string Rest;
  return FConfigurator.FindObjectAndProperty(Path, Rest) && Rest.empty();
}

std::string TAjaxConfigProcessor::GetTreeChildren(const std::string& User, const std::string&,
                                                  const std::string& Path)
{
  return NamesObject(Path) ? TAjaxObjectTree(FConfigurator).Children(User, Path) : NoObjectReply;
}

std::string TAjaxConfigProcessor::GetTreeItem(const std::string& User, const std::string&,
                                              const std::string& Path)
{
  return NamesObject(Path) ? TAjaxObjectTree(FConfigurator).Node(User, Path) : NoObjectReply;
}

std::string TAjaxConfigProcessor::GetItemList(const std::string& User, const std::string&,
                                              const std::string& Path)
{
  return NamesObject(Path) ? TAjaxObjectTree(FConfigurator).ItemList(User, Path) : NoObjectReply;
}

std::string TAjaxConfigProcessor::GetEnumList(const std::string&, const std::string& Path)
{
  // No NamesObject test here, because the path leads to a property. FilterEnumValues gets the
  // value list by reference and can alter it before the reply is built.
  return TAjaxObjectTree(FConfigurator)
      .EnumList(Path, [this](const std::string& Type, const std::string& Full,
                             std::vector<std::string>& Values) { FilterEnumValues(Type, Full, Values); });
}

std::string TAjaxConfigProcessor::GetEditorForm(const std::string&, const std::string&,
                                                const std::string& SessionID, const std::string& Path, bool,
                                                bool CanWrite)
{
  // The read right has no part here: Dispatch has already refused users without it. CanWrite is
  // passed on to the form.
  return NamesObject(Path) ? TAjaxPropertyForm(FConfigurator).EditorForm(SessionID, Path, CanWrite)
                           : NoObjectReply;
}

std::string TAjaxConfigProcessor::GetStatusView(const std::string&, const std::string& Path, bool, bool)
{
  return NamesObject(Path) ? TAjaxPropertyForm(FConfigurator).StatusView(Path) : NoObjectReply;
}

std::string TAjaxConfigProcessor::GetMultiEditorForm(const std::string&,
                                                     const std::vector<std::string>& Paths, bool,
                                                     bool CanWrite)
{
  // All paths are tested before the form is built, so one wrong path refuses the request as a
  // whole instead of giving a partial form.
  for (const std::string& Path : Paths)
    if (!NamesObject(Path))
      return NoObjectReply;
  return TAjaxPropertyForm(FConfigurator).MultiEditorForm(Paths, CanWrite);
}

std::string TAjaxConfigProcessor::GetStoreData(const std::string& Path)
{
  return TAjaxPropertyForm(FConfigurator).StoreData(Path);
}

} // namespace corvalin
