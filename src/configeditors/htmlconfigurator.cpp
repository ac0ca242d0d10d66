/*
 * Turns one request to the web configurator into a finished page. HandleRequest first settles the
 * session, by login, logout or an existing id, then the form token and path, then existence and
 * rights, and only then applies posted settings and draws the page, so that the page shows the new
 * state. The page record carries user, rights, refusals and kept input through these steps. Most
 * early exits answer with a complete error page, and a redirect is allowed only when the page was
 * built and nothing was refused.
 */
#include "configeditors/htmlconfigurator.h"

#include "config/adminsettings.h"
#include "config/adminusers.h"
#include "config/configurator.h"
#include "config/deviceidentity.h"
#include "config/objectpaths.h"
#include "config/propertytable.h"
#include "config/propertyvalues.h"
#include "config/virtualstring.h"
#include "configeditors/ajaxconfigprocessor.h"
#include "configeditors/checkedvalue.h"
#include "configeditors/htmlconfigpage.h"
#include "configeditors/htmlconfigpages.h"
#include "configeditors/routerajaxconfigprocessor.h"
#include "foundation/hmacsha1.h"
#include "foundation/httpheaderlines.h"
#include "foundation/log.h"
#include "foundation/randomtoken.h"
#include "foundation/tokens.h"
#include "httpserver/httpparameters.h"
#include "httpserver/sessionlist.h"
#include "tunnels/handshaketext.h"

#include <exception>

namespace corvalin
{

namespace
{

constexpr const char* ProductName = "Corvalin";
constexpr const char* InvalidSessionMessage =
    "Your session-id is invalid or timed out. In most cases this is caused by not doing anything inside "
    "the administration desk for a longer period of time. Press Ok to get back to the login page.";
constexpr const char* LoginFailedMessage = "Wrong username or password";

// The editor parameters that change the edited value.
constexpr const char* EditorChangeParameters[] = {"clearall",    "newtext",      "addstring", "deletestring",
                                                  "stringindex", "editedstring", "additems",  "removeitems"};

// Ignores case, so in the refusal test a value that differs from the old one only in case counts
// as unchanged.
bool SameText(const std::string& A, const std::string& B)
{
  return UpperCaseText(A) == UpperCaseText(B);
}

} // namespace

// The secret is drawn anew for each instance, so form tokens handed out by an earlier one no
// longer match.
TWebConfigurator::TWebConfigurator(TConfigurator& Configurator, TAdminSettings& Admin, std::string FooterLine)
    : FConfigurator(Configurator), FAdmin(Admin), FFooterLine(std::move(FooterLine)),
      FTokenSecret(RandomToken())
{
  // These parts fit together in a fixed order: page head, breadcrumb, part 1, side bar, part 2,
  // content, page end. Part 1 closes the span, cell and row that GetPageHead leaves open for the
  // breadcrumb.
  FFramePart1 = "</span></div></td></tr>\r\n<tr><td valign=\"top\" width=\"150\" align=\"center\">\r\n";
  FFramePart2 = "</td>\r\n<td valign=\"top\" width=\"600\" bgcolor=\"#FFFFFF\">"
                "<table width=\"600\" cellspacing=\"8\" cellpadding=\"16\"><tr><td>\r\n";
  // Reads the member FFooterLine, because the constructor's parameter has already been moved from.
  FPageEnd =
      "</td></tr></table></td></tr>\r\n<tr><td colspan=\"2\"><p class=\"tiny\">" + HTMLText(FFooterLine) +
      "</p></td></tr>\r\n<tr><td colspan=\"2\"><img src=\"/admin/filler.gif\" width=\"750\" height=\"1\" "
      "alt=\"\"></td></tr>\r\n</table>\r\n</body>\r\n</html>\r\n";
}

// Computed from the session id with the instance's secret, so no token has to be stored: the same
// session gets the same token on every page.
std::string TWebConfigurator::FormToken(const std::string& SessionID) const
{
  return HMACSHA1Hex(SessionID, FTokenSecret);
}

void TWebConfigurator::FailureDelay()
{
  // A fixed 1000 plus a random part; a draw of 250 waits 1250. The request is held up for that
  // time before its answer is returned.
  FClock->Sleep(1000 + FRandom->NextInRange(0, 1000));
}

// Tells whether a request wants to change something: a name with a dot is a setting, the others
// belong to editors that store their own input. When an editor gains a new parameter of this sort,
// it has to be added to EditorChangeParameters, or a request without the token is no longer
// refused up front.
bool TWebConfigurator::HasChangeParameters(const THTTPParameterList& Parameters) const
{
  for (int32_t I = 0; I < Parameters.Count(); ++I)
  {
    const std::string& Name = Parameters.Name(I);
    if (Name.find('.') != std::string::npos)
      return true;
    for (const char* Editor : EditorChangeParameters)
      if (SameText(Name, Editor))
        return true;
  }
  return false;
}

TWebConfigReply TWebConfigurator::HandleRequest(const TWebConfigRequest& Request)
{
  const THTTPParameterList& Parameters = Request.Parameters;
  TPage Page(Request);
  Page.Client = AddressToStr(Request.Client);
  const std::string Action = Parameters.Value("action");
  TSessionList* Sessions = Request.Sessions;
  const std::string& ID = Request.SessionID;
  TWebConfigReply Reply;
  // Stays false on every early return; only a completely built page may set it.
  Reply.MayRedirect = false;

  // The session must exist for this id and this client address together. The test also covers a
  // null session list, so code under HasSession may use Sessions directly.
  const bool HasSession = Sessions && !ID.empty() && Sessions->SessionExists(ID, Request.Client);
  if (HasSession)
    Page.User = Sessions->GetSessionUserName(ID, Request.Client);
  Page.Prefix = "[WEBCONFIG] [" + AuditUserName(Page.User) + "@" + Page.Client + "] ";

  // Handled before the checks below, so logging out gives the same answer whether or not the
  // session still existed.
  if (Action == "logout")
  {
    if (HasSession)
    {
      if (!Page.User.empty())
        Log(lsInformational, Page.Prefix + "User logged out");
      Sessions->DeleteSession(ID, Request.Client);
    }
    Reply.Text = GetWarningPage("Logged out", "You have successfully logged out. Press OK to login again.",
                                LoginPagePath);
    return Reply;
  }
  if (HasSession)
  {
    Sessions->ExtendSession(ID, ConfiguratorSessionLifetime, Request.Client);
    // A session opened for another realm, or one without a user name, is answered just like a
    // missing one.
    if (Sessions->GetSessionRealm(ID, Request.Client) != Realm || Page.User.empty())
    {
      FailureDelay();
      Reply.Text = GetErrorPage("Invalid session-id", InvalidSessionMessage, LoginPagePath);
      return Reply;
    }
    Page.SessionID = ID;
  }
  else if (Action != "login")
  {
    FailureDelay();
    Reply.Text = GetErrorPage("Invalid session-id", InvalidSessionMessage, LoginPagePath);
    return Reply;
  }
  else
  {
    // Reached only without a valid session. If one exists, action=login is not evaluated and the
    // request goes on under that session.
    std::string Error;
    if (!Login(Page, Parameters.Value("nick"), Parameters.Value("pass"), Error))
    {
      Reply.Text = Error;
      return Reply;
    }
    // Set only after a fresh login, so the caller can tell a new session from a continued one.
    Reply.NewSessionID = Page.SessionID;
  }

  // Needs the final session id, so it comes after both the login and the existing-session branch.
  Page.Token = FormToken(Page.SessionID);
  // The comparison takes the same time wherever the texts differ, so its duration does not tell
  // how much of a token was right.
  Page.TokenValid = ConstantTimeEquals(Parameters.Value("token"), Page.Token);
  // Inspect keeps the spelling of the request for the reply and the log, while lookups use the
  // upper-cased Path. "root" in any case is another name for the empty path.
  Page.Inspect = Parameters.Value("inspect");
  Page.Path = UpperCaseText(Page.Inspect);
  if (Page.Path == "ROOT")
    Page.Path.clear();
  Reply.SessionID = Page.SessionID;
  Reply.Inspect = Page.Inspect;

  // Declared outside the try block so that the handler can still send the part of the page already
  // written.
  std::string Text;
  try
  {
    // The bytes are read as unsigned: with a signed char, UTF-8 bytes such as 0xC3 would be
    // negative and be taken for control characters.
    for (unsigned char C : Page.Path)
      if (C < 0x20 || C == 0x7F)
      {
        Reply.Text = GetErrorPage("No such object", "The requested object does not exist.",
                                  Page.Link(std::string_view()));
        return Reply;
      }
    if (!Page.Path.empty() && !FConfigurator.PathExists(Page.Path))
    {
      Reply.Text = GetErrorPage("No such object", "The requested object does not exist.",
                                Page.Link(std::string_view()));
      return Reply;
    }
    Page.CanRead = FConfigurator.HasReadAccess(Page.Path, Page.User);
    Page.CanWrite = FConfigurator.HasWriteAccess(Page.Path, Page.User);
    if (!Page.CanRead)
    {
      Log(lsNotice, Page.Prefix + "Access denied for object " + AuditUserName(Page.Inspect));
      Reply.Text = GetErrorPage("Access denied", "You don't have permission to view this object",
                                Page.Link(std::string_view()));
      return Reply;
    }
    // Stands before anything is applied, so a request without the token is refused as a whole and
    // not in part.
    if (HasChangeParameters(Parameters) && !Page.TokenValid)
    {
      Log(lsNotice, Page.Prefix + "Change without the session's form token refused");
      Reply.Text = GetErrorPage("Change refused",
                                "The change was not sent from a page of this session. Nothing was changed.",
                                Page.Link(Page.Path));
      return Reply;
    }
    if (Page.TokenValid)
    {
      // Runs before caption, description and content are fetched, so all of them reflect the
      // values just stored.
      ApplyDottedParameters(Page);
      // The web server took these out before we saw them: say so, or the
      // post would look as if every value had been stored.
      for (const std::string& Name : Request.Refused)
      {
        Log(lsNotice, Page.Prefix + "Value for " + AuditUserName(Name) + " refused: it holds \"<\" or \">\"");
        Page.Refusals.push_back(Name + ": a value holding \"<\" or \">\" is not accepted");
      }
    }
    // A refused value comes back in its editor as typed.
    if (!Page.Kept.empty())
    {
      // The map is sorted by path, so with "A.X" and "A.B" both refused the page switches to the
      // editor of "A.B". The other refusals still appear in the list above the content.
      Page.Path = Page.Kept.begin()->first;
      Page.Inspect = Page.Path;
      Reply.Inspect = Page.Inspect;
    }

    // An empty type name means that the path is an object and not a property; the side bar then
    // adds its box with the access groups.
    const std::string TypeName = LowerCaseASCII(FConfigurator.GetPropertyTypeName(Page.Path));
    const std::string Caption = FConfigurator.GetVisibleName(Page.Path);
    Text = GetPageHead(Caption, true) + GetBreadcrumb(Page) + FFramePart1 +
           GetSideBar(Page, TypeName.empty()) + FFramePart2;
    Text += Caption.empty() ? "<h1>Unnamed item</h1>" : "<h1>" + HTMLText(Caption) + "</h1>";
    Text += "\r\n<p>" + FConfigurator.GetDescriptionHTML(Page.Path) + "</p>\r\n";
    THTMLConfigContent Content(*this, Page);
    // Not a mere drawing step: the memo, list and selection editors store their input in here. It
    // must run once per request, or an entry would be added twice.
    const std::string Body = Content.Build();
    if (!Page.Refusals.empty())
    {
      Text += "<div class=\"refused\"><p><b>Not changed:</b></p><ul>\r\n";
      for (const std::string& Line : Page.Refusals)
        Text += "<li>" + HTMLText(Line) + "</li>\r\n";
      Text += "</ul></div>\r\n";
    }
    Text += Body + FPageEnd;
    Reply.Text = std::move(Text);
    // A redirect would load a new page and lose the refusal lines, so it is allowed only without
    // any.
    Reply.MayRedirect = Page.Refusals.empty();
  }
  catch (const std::exception& E)
  {
    // Sends whatever was built so far, followed by the error text. Settings stored before the
    // exception stay stored.
    Reply.Text = Text + "<br>INTERNAL ERROR OCCURED " + HTMLText(E.what());
    Reply.MayRedirect = false;
  }
  return Reply;
}

// On success the page holds the user and a new session id; on failure Error holds a complete page,
// which the caller returns unchanged.
bool TWebConfigurator::Login(TPage& Page, const std::string& Nick, const std::string& Password,
                             std::string& Error)
{
  // Set before any check so that the log lines name the user who was tried. After a successful
  // check it is replaced by the account's own spelling of the name.
  Page.User = Nick;
  Page.Prefix = "[WEBCONFIG] [" + AuditUserName(Nick) + "@" + Page.Client + "] ";
  // A name of blanks alone is turned away before the throttle is asked, so it is not counted as a
  // failed attempt.
  if (TrimBlanks(Nick).empty())
  {
    FailureDelay();
    Error = GetErrorPage("Access denied", "You need to enter a valid administrator username.", LoginPagePath);
    return false;
  }
  TLoginThrottle& Shared = Throttle();
  TAdminUserList* Users = FAdmin.GetUsers();
  // A missing user list is treated like a shut-out client, and both get the same text as a wrong
  // password.
  if (Shared.Blocked(Page.Client, Nick) > 0 || !Users)
  {
    // Shut out: the password is not looked at; the window's line was
    // written when it opened.
    FailureDelay();
    Error = GetErrorPage("Login failed", LoginFailedMessage, LoginPagePath);
    return false;
  }
  const TAdminUser* Account = Users->FindUser(Nick);
  // An empty password is never accepted, whatever CheckPassword would say about it.
  if (!Password.empty() && Users->CheckPassword(Nick, Password) && Account)
  {
    Shared.Succeeded(Page.Client, Nick);
    Page.User = Account->GetUsername();
    // Without a session list the id stays empty, and the login ends in the error below although
    // the password was right.
    Page.SessionID = Page.Request.Sessions
                         ? Page.Request.Sessions->CreateSession(Page.User, Realm, Page.Request.Client)
                         : std::string();
    if (Page.SessionID.empty())
    {
      Log(lsError, Page.Prefix + "No web session could be created");
      Error =
          GetErrorPage("Login failed", "No session could be opened. Please try again later.", LoginPagePath);
      return false;
    }
    // Gives the new session the same lifetime that HandleRequest renews on later requests. The
    // list cannot be null here, since the id is not empty.
    Page.Request.Sessions->ExtendSession(Page.SessionID, ConfiguratorSessionLifetime, Page.Request.Client);
    Users->UpdateLastLogin(Page.User);
    Log(lsInformational, Page.Prefix + "User logged in");
    return true;
  }
  // The distinction goes to the log only; the user reads the same message in each case. A known
  // account logs a wrong password even if none was typed, while "root" without an account record
  // and with no password logs "Empty password entered".
  const char* Event = Account            ? "Wrong password entered"
                      : Nick != "root"   ? "Non-existing user"
                      : Password.empty() ? "Empty password entered"
                                         : "Wrong password entered";
  std::string Notice;
  // The failure is counted before the delay, so further attempts made during the wait already meet
  // the new count. Notice is logged only when this failure opened a new window.
  const bool NewWindow = Shared.Failed(Page.Client, Nick, Notice);
  FailureDelay();
  Log(lsNotice, Page.Prefix + Event);
  if (NewWindow)
    Log(lsNotice, Page.Prefix + Notice);
  Error = GetErrorPage("Login failed", LoginFailedMessage, LoginPagePath);
  return false;
}

// Stores each posted setting on its own, in request order. A refused one adds its line and the
// loop goes on, so values before and after it are still stored.
void TWebConfigurator::ApplyDottedParameters(TPage& Page)
{
  const THTTPParameterList& Parameters = Page.Request.Parameters;
  for (int32_t I = 0; I < Parameters.Count(); ++I)
  {
    const std::string& Name = Parameters.Name(I);
    if (Name.find('.') == std::string::npos)
      continue;
    const std::string Path = UpperCaseText(Name);
    const std::string& Value = Parameters.ValueAt(I);
    const std::string TypeName = LowerCaseASCII(FConfigurator.GetPropertyTypeName(Path));
    if (TypeName.empty())
    {
      Page.Refusals.push_back(Name + ": no such setting");
      continue;
    }
    // The placeholder came back untouched, which means the user did not type a new password.
    if (TypeName == "tpasswordstring" && Value == PasswordPlaceholder)
      continue;
    // Value objects (a validated choice) hold their own text: the write
    // right on the path is what counts for them.
    const bool ValueObject = FConfigurator.GetPropertyTypeKind(Path) == tkClass;
    if (!FConfigurator.HasWriteAccess(Path, Page.User) ||
        (!ValueObject && !FConfigurator.IsPropertyWritable(Path)))
    {
      Log(lsNotice, Page.Prefix + "Change of " + AuditUserName(Path) + " refused: no write right");
      Page.Refusals.push_back(FConfigurator.GetVisibleName(Path) + " (" + Name + "): you may not change it");
      continue;
    }
    if (ValueObject)
    {
      // The held object is changed in place, so the parent has to be rebound and saved here, which
      // SetValueChecked would not see to. The comparison for refused values further down is
      // skipped for such objects.
      if (auto* Held = dynamic_cast<TVirtualString*>(FConfigurator.GetCollection(Path)))
      {
        Held->SetText(Value);
        FConfigurator.RebindObject(ExtractParentPath(Path));
        if (FConfigurator.GetAutoSave())
          FConfigurator.Save();
      }
      else
        Log(lsError, Page.Prefix + "Internal error setting object value inside webinterface");
      continue;
    }
    // Has to be read before the write, as it is the yardstick for a refusal. If 80 is held and 90
    // was typed, reading 90 afterwards means stored; reading 80 still means refused, and 90 is
    // kept for the editor.
    const std::string Before = FConfigurator.GetValue(Path);
    if (!FConfigurator.SetValueChecked(Path, Value, Page.User))
    {
      Page.Refusals.push_back(FConfigurator.GetVisibleName(Path) + " (" + Name + "): you may not change it");
      continue;
    }
    // A setter refuses by keeping its value; a value that should have
    // changed and did not was refused, and the typed text is kept.
    // A value typed another way than it is shown ("0514" for 514) is no
    // refusal: the type reads it as the value already held.
    if (FConfigurator.IsPropertyReadable(Path) && !SameText(Value, Before) &&
        SameText(FConfigurator.GetValue(Path), Before) && !HoldsTypedValue(FConfigurator, Path, Value))
    {
      Page.Refusals.push_back(FConfigurator.GetVisibleName(Path) + ": the value \"" + Value +
                              "\" was refused");
      // Stored under the upper-cased path, which is the form the editor looks it up by.
      Page.Kept[Path] = Value;
    }
  }
}

// Writes everything up to the still open menu bar, where the breadcrumb goes. Without Identity the
// title is just the product's, and the block with device data and router name is left out.
std::string TWebConfigurator::GetPageHead(const std::string& Caption, bool Identity)
{
  std::string Head = "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta charset=\"utf-8\">\r\n<title>";
  Head += std::string(ProductName) + " - Helmboard" + (Identity ? " - " + HTMLText(Caption) : std::string());
  Head +=
      "</title>\r\n<link rel=\"stylesheet\" type=\"text/css\" href=\"/admin/format.css\">\r\n</head>\r\n"
      "<body background=\"/admin/bg.gif\" style=\"margin:0\" bgcolor=\"#FFFFFF\" text=\"#000000\" "
      "link=\"#0099FF\" vlink=\"#0099FF\" alink=\"#0099FF\">\r\n"
      "<table width=\"750\" height=\"100%\" cellspacing=\"0\" cellpadding=\"0\">\r\n"
      "<tr><td colspan=\"2\" height=\"92\" background=\"/admin/titelbg.gif\" align=\"right\" valign=\"top\">";
  if (Identity)
  {
    const TDeviceIdentity& Device = DeviceIdentity();
    Head += "<br>" + std::string(ProductName) + " " + HTMLText(Device.ModelName) +
            " - Router Firmware<br>Serial: " + HTMLText(Device.Serial) +
            " - SupportID: " + HTMLText(Device.SupportID) + "<br>Version " +
            HTMLText(Device.FirmwareVersion) + "/" + HTMLText(Device.ProgramVersion) + "<br>";
    const std::string RouterName = FConfigurator.GetValue(TRouterAjaxConfigProcessor::RouterNamePath);
    Head += "Name: " + (RouterName.empty() ? std::string("<i>Unnamed router</i>") : HTMLText(RouterName));
  }
  Head += "</td></tr>\r\n<tr><td colspan=\"2\" height=\"20\" background=\"/admin/navibg.gif\">"
          "<div id=\"menubar\"><span id=\"menubar1\" class=\"measurable\">";
  return Head;
}

// Walks the path from the root and links each step except the last, which is the page itself.
// "A.B.C" gives links to the root, "A" and "A.B", then C as plain text.
std::string TWebConfigurator::GetBreadcrumb(const TPage& Page)
{
  const std::string RootCaption = FConfigurator.GetVisibleName("");
  if (Page.Path.empty())
    return HTMLText(RootCaption);
  std::string Out = "[ " + HTMLLink(Page.Link(""), RootCaption, "menu") + " ] ";
  std::string Rest = Page.Path;
  std::string Upto;
  while (!Rest.empty())
  {
    std::string Head;
    std::string Tail;
    SplitPath(Rest, Head, Tail);
    // Upto grows by one segment per round and is both the link's target and the path whose caption
    // is looked up; a segment without a caption is shown by its name.
    Upto = Upto.empty() ? Head : Upto + "." + Head;
    const std::string Caption = FConfigurator.GetVisibleName(Upto);
    const std::string Shown = Caption.empty() ? Head : Caption;
    if (Tail.empty())
      Out += HTMLText(Shown);
    else
      Out += "[ " + HTMLLink(Page.Link(Upto), Shown, "menu") + " ] ";
    Rest = Tail;
  }
  return Out;
}

// The session box is always written. The box with the object's access groups follows only for
// objects, and its Change links appear only for members of the root group, the same rule
// SelectionEditor applies again when the list is edited.
std::string TWebConfigurator::GetSideBar(const TPage& Page, bool IsObject)
{
  TAdminRightsGroupCollection* Groups = FAdmin.GetGroups();
  std::string Out = "<table class=\"sidebar\" border=\"0\" width=\"120\" cellpadding=\"4\" cellspacing=\"2\">"
                    "<tr><th>Session info</th></tr>\r\n<tr><td>Logged in as:<br><b>" +
                    HTMLText(Page.User) + "</b><br>" + HTMLLink(Page.Link("", "&action=logout"), "Log out") +
                    "<hr>Member of the groups:<br>";
  if (Groups)
    if (auto Mine = Groups->GetGroupsOfUser(Page.User))
      Out += HTMLText(JoinTexts(*Mine, ", "));
  Out += "</td></tr></table>\r\n";
  if (!IsObject || Page.User.empty())
    return Out;
  const bool MayChange = Groups && Groups->IsUserInGroup(Page.User, "root");
  // At the root the list names stand alone, without a leading dot.
  const std::string Base = Page.Path.empty() ? std::string() : Page.Path + ".";
  Out += "<table class=\"sidebar\" border=\"0\" width=\"120\" cellpadding=\"4\" cellspacing=\"2\">"
         "<tr><th>Current object</th></tr>\r\n<tr><td>";
  const struct
  {
    const char* Heading;
    const char* Name;
  } Lists[] = {{"May be accessed by the groups:", "ADMINGROUPSREAD"},
               {"May be changed by the groups:", "ADMINGROUPSWRITE"}};
  bool First = true;
  for (const auto& List : Lists)
  {
    if (!First)
      Out += "<hr>";
    First = false;
    Out += std::string(List.Heading) + "<br>";
    // If the object has no such list the cast gives null and only the heading is shown.
    if (auto* Selection = dynamic_cast<TStrings*>(FConfigurator.GetCollection(Base + List.Name)))
      Out += HTMLText(JoinTexts(*Selection, ", "));
    if (MayChange)
      Out += "<br>" + HTMLLink(Page.Link(Base + List.Name), "Change");
  }
  Out += "</td></tr></table>\r\n";
  return Out;
}

// Common frame of error and warning pages, with an empty side bar. Title is escaped here but
// Message is inserted as markup, so a caller has to escape it first, as the two wrappers below do.
std::string TWebConfigurator::MessagePage(bool Error, const std::string& Title, const std::string& Message,
                                          const std::string& Target)
{
  std::string Page = GetPageHead(Error ? std::string() : "Warning", !Error) + FFramePart1 + FFramePart2;
  Page += Error ? "<h1>Error</h1>" : "<h1>WARNING</h1>";
  Page += "\r\n<table class=\"forms\" align=\"center\"><tr><th colspan=\"2\">" + HTMLText(Title) +
          "</th></tr>\r\n<tr><td><img src=\"/admin/" + (Error ? "error" : "warning") +
          ".gif\" width=\"32\" height=\"32\" alt=\"\"></td><td>" + Message +
          "</td></tr>\r\n<tr><td colspan=\"2\">" + HTMLLink(Target, "Ok", "button") +
          "</td></tr></table>\r\n";
  return Page + FPageEnd;
}

std::string TWebConfigurator::GetErrorPage(const std::string& Title, const std::string& Message,
                                           const std::string& Target)
{
  return MessagePage(true, Title, HTMLText(Message), Target);
}

std::string TWebConfigurator::GetWarningPage(const std::string& Title, const std::string& Message,
                                             const std::string& Target)
{
  return MessagePage(false, Title, HTMLText(Message), Target);
}

} // namespace corvalin
