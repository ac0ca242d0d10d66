// The AJAX configurator's entry: every request of the web module
// "ajaxconfig" comes here with its parameters, the session id the module
// took from it (once: parameter, else cookie) and the client's address. The
// processor checks the web session (realm "$admin", 360 s from each accepted
// request), dispatches the action by name through one table that says which
// actions look the inspected object up and which rights they need, and
// answers with one text: JSON or ExtJS component text.
//
// Logins: a wrong password is answered after 1000 to 1999 ms, and from the
// fifth failure of an address or a user name on a back-off shuts that
// address or user out (TLoginThrottle). Invalid sessions get the same delay.
//
// Audit lines begin "[WEBCONFIG] [user@address] "; the user name is the
// client's text for "login" and "validatelogin", so it is escaped there
// (control characters, brackets and backslashes as \xNN, cut at 64 bytes).
//
// Runs on the HTTP connection threads, several at once; the configurator,
// the session list and the bus lock themselves, and the texts the router's
// info header leaves for the login page sit under the processor's lock.
#pragma once

#include "configeditors/ajaxdeleteitemsthread.h"
#include "configeditors/loginthrottle.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"
#include "foundation/logentry.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TAdminUserList;
class TConfigurableBase;
class TAjaxMessageBus;
class TConfigurator;
class THTTPParameterList;
class TSessionList;

constexpr const char* AjaxConfigRealm = "$admin";

// One request as the module hands it over.
struct TAjaxRequest
{
  const THTTPParameterList& Parameters;
  // Taken once from the request; the user comes from this session only.
  std::string SessionID;
  // The web sessions of the request's host; none refuses every session.
  TSessionList* Sessions = nullptr;
  TIPv4orV6Address Client{};
  // Where the session id came from: a changing request whose id came only
  // from the cookie must also come from this appliance's own page (an Origin
  // of this host), so another site cannot make the browser change anything.
  bool SessionFromCookie = false;
  bool ForeignOrigin = false;
  // The parameters before the web server's markup filter, for the values a
  // submit stores (every reply escapes them); none: Parameters.
  const THTTPParameterList* Values = nullptr;
};

struct TAjaxReply
{
  TAjaxReply() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a reply is its text
  TAjaxReply(std::string ReplyText, std::string SessionID = std::string())
      : Text(std::move(ReplyText)), NewSessionID(std::move(SessionID))
  {
  }
  std::string Text;
  // Set by a successful login, for the module's session cookie.
  std::string NewSessionID;
};

// Copies of the log history's records numbered From or higher, oldest first.
using TLogHistoryCopier = std::function<void(std::vector<TLogEntry>& Records, int64_t From)>;

// The escaped user name of an audit line's prefix.
std::string AuditUserName(std::string_view User);

class TAjaxConfigProcessor
{
public:
  static constexpr int32_t MessagePollAttempts = 100;
  static constexpr uint32_t MessagePollStepMs = 100;
  static constexpr uint32_t MessageGatherMs = 500;

  // Bus may be null while the daemon has none: instance actions then answer
  // with no names and polls find nothing at once.
  TAjaxConfigProcessor(TConfigurator& Configurator, TAdminUserList& Users, TAjaxMessageBus* Bus);
  virtual ~TAjaxConfigProcessor();
  TAjaxConfigProcessor(const TAjaxConfigProcessor&) = delete;
  TAjaxConfigProcessor& operator=(const TAjaxConfigProcessor&) = delete;

  TAjaxReply HandleRequest(const TAjaxRequest& Request);

  virtual std::string GetWelcomeMessage();
  virtual std::string GetInfoHeader(const std::string& User);
  // Items of a JavaScript array, each followed by ",".
  virtual std::string GetLoginAlerts() { return std::string(); }
  // Narrows the choices of an enumeration property; all stay by default.
  virtual void FilterEnumValues(const std::string& /*TypeName*/, const std::string& /*Path*/,
                                std::vector<std::string>& /*Values*/)
  {
  }

  // The object tree, item grid and choice lists (ajaxobjecttree.h) and the
  // forms (ajaxpropertyform.h); Path is upper-cased, empty for the root.
  std::string GetTreeChildren(const std::string& User, const std::string& Prefix, const std::string& Path);
  std::string GetTreeItem(const std::string& User, const std::string& Prefix, const std::string& Path);
  std::string GetItemList(const std::string& User, const std::string& Prefix, const std::string& Path);
  std::string GetEnumList(const std::string& Prefix, const std::string& Path);
  std::string GetEditorForm(const std::string& User, const std::string& Prefix, const std::string& SessionID,
                            const std::string& Path, bool CanRead, bool CanWrite);
  std::string GetStatusView(const std::string& Prefix, const std::string& Path, bool CanRead, bool CanWrite);
  std::string GetStoreData(const std::string& Path);
  // One form for several objects (ajaxmultieditor.cpp); Paths upper-cased.
  std::string GetMultiEditorForm(const std::string& Prefix, const std::vector<std::string>& Paths,
                                 bool CanRead, bool CanWrite);

  // Changes from the browser (ajaxitemchanges.cpp, ajaxsubmit.cpp). Every
  // path is upper-cased; each handler checks the user's rights itself.
  std::string AddItem(const std::string& Prefix, const std::string& Path, bool CanRead, bool CanWrite,
                      const std::string& ItemName);
  std::string InsertItem(const std::string& Prefix, const std::string& Path, bool CanRead, bool CanWrite,
                         const std::string& ItemName);
  std::string DeleteItems(const std::string& User, const std::string& Prefix,
                          const std::vector<std::string>& Paths, bool CanRead, bool CanWrite);
  std::string MoveItemUp(const std::string& User, const std::string& Prefix, const std::string& Path,
                         const std::string& ItemName, bool CanRead, bool CanWrite);
  std::string MoveItemDown(const std::string& User, const std::string& Prefix, const std::string& Path,
                           const std::string& ItemName, bool CanRead, bool CanWrite);
  std::string MoveItemToTop(const std::string& User, const std::string& Prefix, const std::string& Path,
                            const std::string& ItemName, bool CanRead, bool CanWrite);
  std::string MoveItemToBottom(const std::string& User, const std::string& Prefix, const std::string& Path,
                               const std::string& ItemName, bool CanRead, bool CanWrite);
  std::string ExecuteFunction(const std::string& User, const std::string& Prefix, const std::string& Path,
                              bool CanRead, bool CanWrite, const std::string& Value);
  // All values of every path or none: a refused value restores what the
  // submit had changed and skips the apply.
  std::string Submit(const std::string& User, const std::string& Prefix,
                     const std::vector<std::string>& Paths, bool CanRead, bool CanWrite,
                     const THTTPParameterList& Parameters);

  // Background deletions: at most one per collection and MaxDeletions in
  // all; their sleeps on Clock. WaitForDeletions joins every one of them.
  static constexpr size_t MaxDeletions = 4;
  void SetDeletionClock(const TClockSource& Clock) { FDeletionClock = &Clock; }
  void WaitForDeletions();

  // The failure delay's sleep and draw; the real ones by default.
  void SetClock(const TClockSource& Clock) { FClock = &Clock; }
  void SetRandom(const TRandomSource& Random) { FRandom = &Random; }
  void SetLogHistory(TLogHistoryCopier Copier) { FLogHistory = std::move(Copier); }
  TLoginThrottle& Throttle() { return FThrottle; }

  const std::string& ProductName() const { return FProductName; }

protected:
  // The info header's reply around the label's HTML (empty: the plain
  // header naming the product, the serial and User).
  std::string BuildInfoHeader(const std::string& User, const std::string& HeaderHTML);
  // What the login page's title and script variables show.
  void SetPageTexts(const std::string& SerialText, const std::string& PageTitle);

  std::string FProductName;
  std::string FPicturePath;
  int32_t FPictureWidth = 0;
  int32_t FPictureHeight = 0;

  TConfigurator& FConfigurator;
  TAdminUserList& FUsers;
  TAjaxMessageBus* FBus;

private:
  struct TContext;
  struct TAction;
  static const std::vector<TAction>& Actions();

  void FailureDelay();
  bool CheckLogin(TContext& Context, const std::string& User, const std::string& Password);
  TAjaxReply Login(TContext& Context);
  std::string LoginPage(const std::string& SessionID);
  std::string Dispatch(TContext& Context);
  std::string Description(TContext& Context);
  std::string Logout(TContext& Context);
  std::string Instances(TContext& Context, bool Create, bool Attach);
  std::string Messages(TContext& Context);
  std::string LogLines(TContext& Context);
  std::string ObjectPathOf(std::string_view Message);
  // An object, collection or item: not a property, not nothing.
  bool NamesObject(const std::string& Path);
  // Which move a collection makes: the index test and the move.
  enum TMove
  {
    mvUp,
    mvDown,
    mvToTop,
    mvToBottom
  };
  std::string MoveItem(TMove Move, const std::string& Path, const std::string& ItemName, bool CanWrite);
  std::string AddOrInsertItem(bool Insert, const std::string& Prefix, const std::string& Path, bool CanWrite,
                              const std::string& ItemName);
  void PostObjectChanged(TConfigurableBase* Object);

  const TClockSource* FClock = &TClockSource::Real();
  const TRandomSource* FRandom = &TRandomSource::PerThread();
  TLogHistoryCopier FLogHistory;
  TLoginThrottle FThrottle;
  mutable TFixedCriticalSection FTextLock;
  std::string FSerialText;
  std::string FPageTitle;

  const TClockSource* FDeletionClock = &TClockSource::Real();
  std::mutex FDeletionLock;
  std::vector<std::unique_ptr<TAjaxConfigDeleteItemsThread>> FDeletions;
};

} // namespace corvalin
