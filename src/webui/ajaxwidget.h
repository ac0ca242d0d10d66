// Base of every AJAX widget and tool: one object per HTTP request that writes
// the reply the browser's script turns into form components (object-literal
// text: unquoted keys, single-quoted strings, one setting per CR LF line),
// pushes output to the browser through the message bus, and may leave a
// worker thread behind that goes on pushing after the reply.
//
// Every component writer first writes the separator: nothing before the
// first component of a list (after a start reply, BeginForm or BeginPanel),
// a "," line before every later one.
//
// Texts a user or the configuration gives (labels, values, titles) are
// escaped for a JavaScript string. Ids, names, input values of radio
// buttons, combobox ids and vtypes are written as they are, so they must
// consist of [A-Za-z0-9_.-] only: a writer given anything else writes
// nothing and counts the refusal (RefusedWrites).
#pragma once

#include "foundation/hostresolve.h"
#include "foundation/ipaddress.h"
#include "foundation/monotonicclock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TAjaxMessageHandler;
class TAjaxWidgetThreads;
class TCaptureAccess;
class TZebraTableSnapshots;
class TAJAXWidgetThread;
class TConfigBackup;
class TConfiguratorAccess;
class THTTPConnection;
class TManualFirmwareUpdate;
class TPersistent;

// What every widget of the daemon shares: the bus, the set of worker
// threads, the configuration and the clock the workers use.
struct TAjaxWidgetEnvironment
{
  TAjaxMessageHandler& Bus;
  TAjaxWidgetThreads& Threads;
  // None: no source object can be found (every check fails).
  TConfiguratorAccess* Configurator = nullptr;
  const TClockSource* Clock = &TClockSource::Real();
  // Host names of the network tools; the system's lookup when empty.
  THostResolveCallback Resolve = {};
  // A device's IPv4 address text ("0.0.0.0" without one); the system's when
  // empty.
  std::function<std::string(std::string_view Device)> InterfaceAddress = {};
  // The routing core's packet capture; none: captures are not available.
  TCaptureAccess* Capture = nullptr;
  // The appliance's own LAN addresses (a capture may leave them out).
  std::function<std::vector<TIPv4orV6Address>()> OwnAddresses = {};
  // The dynamic routing's route tables; none: the route tools show nothing.
  TZebraTableSnapshots* RouteTables = nullptr;
  // The host of the download tools' test files; the LAN settings' when
  // empty.
  std::function<std::string()> TestDownloadServer = {};
  // The backup tools' logic; none: they answer "Internal error".
  TConfigBackup* Backup = nullptr;
  // The manual firmware upload; none: "localupdate" answers "Internal error".
  TManualFirmwareUpdate* FirmwareUpdate = nullptr;
};

// The object a tool of either family works on: none when Path is empty,
// names nothing or its lookup fails.
TPersistent* FindToolSourceObject(TConfiguratorAccess* Configurator, const std::string& Path);
// Empty when Object exists and User may read it (or write it, ForWriting);
// else "Illegal source object" or "No permission to access this object".
std::string ToolSourceObjectRefusal(TConfiguratorAccess* Configurator, const TPersistent* Object,
                                    const std::string& Path, const std::string& User, bool ForWriting);

// The error reply of widgets and tools: { "success": false, "errormsg": ...}.
std::string AjaxErrorReply(std::string_view Text);

// [A-Za-z0-9_.-], 1 to 255 bytes: what may stand unescaped in a reply.
bool IsSafeRawName(std::string_view Text);

class TCustomAJAXWidget
{
public:
  // Takes the message instance: the "instanceid" parameter when it is given,
  // else a new temporary instance of the request's session. A given name the
  // session has not attached is refused (InstanceRefused): one session
  // cannot listen to another's tool run.
  TCustomAJAXWidget(const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request,
                    std::string UserName);
  virtual ~TCustomAJAXWidget() = default;
  TCustomAJAXWidget(const TCustomAJAXWidget&) = delete;
  TCustomAJAXWidget& operator=(const TCustomAJAXWidget&) = delete;

  // The reply text; empty when the widget answered on the connection itself.
  virtual std::string HandleRequest() = 0;

  const std::string& InstanceName() const { return FInstanceName; }
  bool InstanceRefused() const { return FInstanceRefused; }
  const std::string& SessionID() const { return FSessionID; }
  const std::string& UserName() const { return FUserName; }
  const std::string& SourceObjectPath() const { return FSourcePath; }
  TPersistent* SourceObject() const { return FSourceObject; }
  // The request's parameter of that name (any letter case); empty if none.
  std::string Param(std::string_view Name) const;
  int32_t RefusedWrites() const { return FRefusedWrites; }

  // Empty when the source object exists and the user may read it (or write
  // it, ForWriting); else the error reply.
  std::string CheckSourceObject(bool ForWriting);

  // Output primitives.
  void Write(std::string_view Text);
  void WriteLine(std::string_view Text);
  // The error reply; the buffer is emptied.
  std::string FormatError(std::string_view Text);
  std::string TakeOutput();
  // Closes the "data" list and the reply object a start reply opened.
  std::string FinishReply();
  // From here on text goes straight to the connection (a streamed reply).
  void SwitchToDirectOutput();
  bool DirectOutput() const { return FDirectOutput; }
  // The head of a file download without length; the connection closes after.
  bool SendDownload(std::string_view FileName, std::string_view ContentType = {});
  // 204 with an empty body.
  bool SendNoContent();

  // Component writers.
  void WriteHeading(std::string_view Text);
  void WriteSubHeading(std::string_view Text);
  void WriteText(std::string_view Text);
  void WriteHiddenField(std::string_view Name, std::string_view Value);
  void BeginForm();
  void EndForm();
  void BeginPanel(std::string_view Title, std::string_view ItemID = {});
  void EndPanel();
  void WriteTextArea(std::string_view Value, bool CodeStyle, std::string_view ItemID = {});
  void BeginOutputArea(bool CodeStyle, std::string_view ItemID = {});
  void EndOutputArea();
  void WriteTextField(std::string_view Label, std::string_view Name, std::string_view Value,
                      int32_t MinLength, int32_t MaxLength, std::string_view VType = {});
  void WritePasswordField(std::string_view Label, std::string_view Name, std::string_view Value,
                          int32_t MinLength, int32_t MaxLength);
  void WriteNumberField(std::string_view Label, std::string_view Name, std::string_view Value, int64_t Min,
                        int64_t Max, bool AllowBlank, bool Decimals, int32_t Precision);
  void WriteCheckbox(std::string_view Label, std::string_view Name, std::string_view InputValue, bool Checked,
                     std::string_view ItemID = {});
  void WriteRadio(std::string_view Label, std::string_view Name, std::string_view InputValue, bool Checked);
  void WriteRadioGroup(std::string_view Label, std::string_view Name,
                       const std::vector<std::string>& BoxLabels, const std::vector<std::string>& InputValues,
                       int32_t Columns, bool Vertical, int32_t CheckedIndex);
  void WriteComboBox(std::string_view Label, std::string_view Name, bool MultiSelect,
                     const std::vector<std::string>& DisplayNames, const std::vector<std::string>& IDs,
                     const std::vector<bool>& Selected);
  void WriteDynamicGrid(std::string_view DataURL, std::string_view Title, std::string_view ItemID = {});
  void WriteProgressBar(std::string_view Text, std::string_view ItemID = {});
  void WriteFileUploadField(std::string_view Label);

  // Pushes to this widget's instance; false when nobody listens.
  bool HasListener() const;
  bool AsyncOutput(std::string_view Text);
  bool AsyncOutputLine(std::string_view Text, bool Close = false);
  bool AsyncGridRow(const std::vector<std::string>& Cells, bool Close = false);
  bool AsyncWait(std::string_view Text);
  bool AsyncEndWait();
  bool AsyncClosed(std::string_view Text);

  // Hands a worker to the environment's thread set for this session; false
  // when a bound refused it.
  bool StartThread(std::unique_ptr<TAJAXWidgetThread> Thread);
  // Runs the command on a pseudo-terminal in a worker that pushes its lines
  // (through Filter when one is given) and closes the instance at the end.
  bool ExecuteShellAndProcessOutputAsync(const std::string& CommandLine,
                                         std::function<bool(std::string&)> Filter = {});
  // The same for a program given as its arguments, passed on as they are.
  bool ExecuteProgramAndProcessOutputAsync(std::vector<std::string> Argv,
                                           std::function<bool(std::string&)> Filter = {});

  const TAjaxWidgetEnvironment& Environment() const { return FEnvironment; }

protected:
  THTTPConnection& Request() const { return FRequest; }

private:
  void Separator();
  // The separator, the opening brace and the component's xtype line.
  void OpenComponent(std::string_view XType);
  // False (and counted) when Text may not stand unescaped.
  bool Raw(std::string_view Text);
  bool RawOrEmpty(std::string_view Text) { return Text.empty() || Raw(Text); }
  void ItemIDLine(std::string_view ItemID);
  void WriteLabel(std::string_view Html);
  void WriteTextInput(std::string_view Label, std::string_view Name, std::string_view Value,
                      int32_t MinLength, int32_t MaxLength, std::string_view VType, bool Password);
  void WriteCheck(std::string_view XType, std::string_view Label, std::string_view Name,
                  std::string_view InputValue, bool Checked, std::string_view ItemID);
  void FieldLines(std::string_view Label);

  TAjaxWidgetEnvironment FEnvironment;
  THTTPConnection& FRequest;
  std::string FUserName;
  std::string FSessionID;
  std::string FSourcePath;
  TPersistent* FSourceObject = nullptr;
  std::string FInstanceName;
  bool FInstanceRefused = false;
  std::string FOutput;
  bool FDirectOutput = false;
  bool FFirstItem = true;
  bool FEscapeOutput = false;
  int32_t FRefusedWrites = 0;
};

// A widget of the "ajaxwidgets" module: its start reply names the widget.
class TAJAXWidget : public TCustomAJAXWidget
{
public:
  using TCustomAJAXWidget::TCustomAJAXWidget;
  void WriteWidgetStartReply(std::string_view WidgetName, std::string_view VisibleName);
  const std::string& WidgetName() const { return FWidgetName; }

private:
  std::string FWidgetName;
};

} // namespace corvalin
