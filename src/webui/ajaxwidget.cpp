/*
 * Writes a reply piece by piece, as object-literal text for the browser, and pushes later output
 * to the widget's message instance. The constructor settles session, source object and instance.
 * Component writers then go through WriteLine to Write, which collects the text in a buffer or,
 * after the switch to direct output, sends it at once. Two flags steer this path: one tells
 * Separator whether a comma is due, the other makes Write escape what passes. Begin and End calls
 * must pair up, or brackets and flags no longer match.
 */
#include "webui/ajaxwidget.h"

#include "config/configuratoraccess.h"
#include "foundation/escaping.h"
#include "foundation/log.h"
#include "httpserver/charsets.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpparameters.h"
#include "webui/ajaxmessagehandler.h"
#include "webui/ajaxpush.h"
#include "webui/ajaxshellthread.h"
#include "webui/ajaxwidgetthread.h"

#include <exception>

namespace corvalin
{

namespace
{

std::string Esc(std::string_view Text)
{
  return EscapeJavaScript(Text);
}

std::string Quoted(std::string_view Text)
{
  return "'" + std::string(Text) + "'";
}

} // namespace

std::string AjaxErrorReply(std::string_view Text)
{
  return "{ \"success\": false, \"errormsg\": \"" + Esc(Text) + "\"}\r\n";
}

// Compares plain byte ranges, so the locale plays no part and bytes of multi-byte UTF-8 characters
// fail. "eth0.100" passes; "a b" fails at the space, and an empty text fails at once.
bool IsSafeRawName(std::string_view Text)
{
  if (Text.empty() || Text.size() > 255)
    return false;
  for (char C : Text)
  {
    const bool Safe = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
                      C == '_' || C == '.' || C == '-';
    if (!Safe)
      return false;
  }
  return true;
}

// The order counts: the session must be known before an instance is looked up or made, and the
// path before its object. After a refusal FInstanceName stays empty, which makes every push and
// StartThread return false.
TCustomAJAXWidget::TCustomAJAXWidget(const TAjaxWidgetEnvironment& Environment, THTTPConnection& Request,
                                     std::string UserName)
    : FEnvironment(Environment), FRequest(Request), FUserName(std::move(UserName))
{
  FSessionID = Request.GetSessionID(true, false);
  FSourcePath = Param("sourceobject");
  FSourceObject = FindToolSourceObject(FEnvironment.Configurator, FSourcePath);
  const std::string Given = Param("instanceid");
  if (!Given.empty())
  {
    // The characters are checked as well as the bus, because WriteWidgetStartReply puts this name
    // into the reply unescaped.
    if (IsSafeRawName(Given) && FEnvironment.Bus.HasInstance(FSessionID, Given))
      FInstanceName = Given;
    else
      FInstanceRefused = true;
  }
  else
    FInstanceName = FEnvironment.Bus.CreateTempInstance(FSessionID);
}

std::string TCustomAJAXWidget::Param(std::string_view Name) const
{
  return FRequest.GetParameters().Value(Name);
}

// A lookup that throws a std::exception counts as not found, so a bad path in a request ends in an
// error reply instead of an exception in the constructor.
TPersistent* FindToolSourceObject(TConfiguratorAccess* Configurator, const std::string& Path)
{
  if (!Configurator || Path.empty())
    return nullptr;
  try
  {
    return Configurator->FindObject(Path);
  }
  catch (const std::exception&)
  {
    return nullptr;
  }
}

// Existence is tested before rights, so a path that names nothing gives "Illegal source object"
// whoever asks. The rights are asked for by path; the object itself serves only for the null test.
std::string ToolSourceObjectRefusal(TConfiguratorAccess* Configurator, const TPersistent* Object,
                                    const std::string& Path, const std::string& User, bool ForWriting)
{
  if (!Object || !Configurator)
    return "Illegal source object";
  const bool Allowed =
      ForWriting ? Configurator->HasWriteAccess(Path, User) : Configurator->HasReadAccess(Path, User);
  return Allowed ? std::string() : std::string("No permission to access this object");
}

// A refusal goes through FormatError and so drops what was buffered; when access is granted the
// buffer stays as it is.
std::string TCustomAJAXWidget::CheckSourceObject(bool ForWriting)
{
  const std::string Refusal =
      ToolSourceObjectRefusal(FEnvironment.Configurator, FSourceObject, FSourcePath, FUserName, ForWriting);
  return Refusal.empty() ? Refusal : FormatError(Refusal);
}

void TCustomAJAXWidget::Write(std::string_view Text)
{
  // Out only views the escaped text, so this local must live until the text is sent or appended.
  const std::string Escaped = FEscapeOutput ? Esc(Text) : std::string();
  const std::string_view Out = FEscapeOutput ? std::string_view(Escaped) : Text;
  if (FDirectOutput)
    FRequest.SendBody(Out.data(), static_cast<int64_t>(Out.size()));
  else
    FOutput += Out;
}

// The line end passes through Write together with the text, so within an output area it is escaped
// too and becomes part of the value.
void TCustomAJAXWidget::WriteLine(std::string_view Text)
{
  Write(std::string(Text) + "\r\n");
}

// Drops a half-written component so that the error object stands alone. What direct output has
// already sent cannot be taken back.
std::string TCustomAJAXWidget::FormatError(std::string_view Text)
{
  FOutput.clear();
  return AjaxErrorReply(Text);
}

std::string TCustomAJAXWidget::TakeOutput()
{
  std::string Result;
  Result.swap(FOutput);
  return Result;
}

// In direct output the two closing lines go to the connection and the result is empty, which is
// how HandleRequest reports a reply already sent.
std::string TCustomAJAXWidget::FinishReply()
{
  WriteLine("]");
  WriteLine("}");
  return TakeOutput();
}

void TCustomAJAXWidget::SwitchToDirectOutput()
{
  // The head can go out only once. No length is known for a stream, so closing the connection
  // marks its end.
  if (!FRequest.HeadSent())
  {
    FRequest.ResponseEntity().Set(efContentType, "text/html; charset=utf-8");
    FRequest.ResponseGeneral().Set(gfCacheControl, "no-cache");
    FRequest.SetConnectionMode(cmClose);
    FRequest.SendHeaders();
  }
  FDirectOutput = true;
  // The buffered text goes out ahead of anything written later, and past Write: it was escaped
  // when it was buffered, and a switch inside an output area would escape it a second time.
  const std::string Pending = TakeOutput();
  if (!Pending.empty())
    FRequest.SendBody(Pending.data(), static_cast<int64_t>(Pending.size()));
}

bool TCustomAJAXWidget::SendDownload(std::string_view FileName, std::string_view ContentType)
{
  return FRequest.SendDownloadHeaders(FileName, -1, true, ContentType);
}

bool TCustomAJAXWidget::SendNoContent()
{
  return FRequest.SendErrorPage("", 204, true, false);
}

// One flag serves all nesting levels. Opening a list sets it; closing one clears it, since the
// closed container is itself an item of the outer list, so whatever follows needs a comma.
// Example: BeginForm, WriteText, WriteText, EndForm, WriteText gives no comma before the first
// text and one before each of the other two.
void TCustomAJAXWidget::Separator()
{
  if (FFirstItem)
    FFirstItem = false;
  else
    WriteLine(",");
}

void TCustomAJAXWidget::OpenComponent(std::string_view XType)
{
  Separator();
  WriteLine("{");
  WriteLine("xtype: '" + std::string(XType) + "',");
}

// Must be asked before the first line of a component is written; a refusal later would leave an
// open brace or a stray comma in the reply.
bool TCustomAJAXWidget::Raw(std::string_view Text)
{
  if (IsSafeRawName(Text))
    return true;
  ++FRefusedWrites;
  Log(lsDebug, "[WEB] Component with an unsafe id or name not written");
  return false;
}

void TCustomAJAXWidget::ItemIDLine(std::string_view ItemID)
{
  if (!ItemID.empty())
    WriteLine("itemId: " + Quoted(ItemID) + ",");
}

void TCustomAJAXWidget::FieldLines(std::string_view Label)
{
  WriteLine("fieldLabel: ' " + Esc(Label) + "',");
  WriteLine("labelWidth: 300,");
}

// Html is written as given, so callers run their text through Esc before they add tags around it.
void TCustomAJAXWidget::WriteLabel(std::string_view Html)
{
  OpenComponent("label");
  WriteLine("anchor: '100%',");
  WriteLine("html: '" + std::string(Html) + "'");
  WriteLine("}");
}

void TCustomAJAXWidget::WriteHeading(std::string_view Text)
{
  WriteLabel("<h1>" + Esc(Text) + "</h1>");
}

void TCustomAJAXWidget::WriteSubHeading(std::string_view Text)
{
  WriteLabel("<h2>" + Esc(Text) + "</h2>");
}

void TCustomAJAXWidget::WriteText(std::string_view Text)
{
  WriteLabel(Esc(Text) + "<br><br>");
}

void TCustomAJAXWidget::WriteHiddenField(std::string_view Name, std::string_view Value)
{
  if (!Raw(Name))
    return;
  OpenComponent("hiddenfield");
  WriteLine("name: " + Quoted(Name) + ",");
  // No comma before the brace: strict readers of object literals refuse it.
  WriteLine("value: '" + Esc(Value) + "'");
  WriteLine("}");
}

// Leaves the "items" list open for the components that follow; EndForm has to close it.
void TCustomAJAXWidget::BeginForm()
{
  Separator();
  for (const char* Line :
       {"{", "xtype: 'form',", "id: '',", "itemId: 'ToolForm',", "autoScroll: true,", "bodyBorder: false,",
        "bodyPadding: 20,", "frameHeader: false,", "header: false,", "layout: {", "  align: 'stretch',",
        "  type: 'vbox'", "},", "standardSubmit: false,", "url: '',", "items: ["})
    WriteLine(Line);
  FFirstItem = true;
}

// Closes the list and then the object. The flag is cleared even for an empty form, because the
// form itself now counts as an item of the list around it.
void TCustomAJAXWidget::EndForm()
{
  WriteLine("]");
  WriteLine("}");
  FFirstItem = false;
}

void TCustomAJAXWidget::BeginPanel(std::string_view Title, std::string_view ItemID)
{
  // An unsafe id is dropped but the panel is still written. Returning here would leave the
  // children and the closing lines of EndPanel without an opening, and the whole reply would be
  // broken. The refusal is counted all the same.
  if (!RawOrEmpty(ItemID))
    ItemID = {};
  OpenComponent("panel");
  ItemIDLine(ItemID);
  for (const char* Line :
       {"layout: {", "  type: 'anchor'", "},", "collapsed: false,", "collapsible: true,", "bodyPadding: 20,"})
    WriteLine(Line);
  WriteLine("title: '" + Esc(Title) + "',");
  WriteLine("items: [");
  FFirstItem = true;
}

// A panel ends with the same two brackets and the same flag state as a form.
void TCustomAJAXWidget::EndPanel()
{
  EndForm();
}

void TCustomAJAXWidget::WriteTextArea(std::string_view Value, bool CodeStyle, std::string_view ItemID)
{
  if (!RawOrEmpty(ItemID))
    return;
  OpenComponent("textareafield");
  WriteLine("submitValue: false,");
  ItemIDLine(ItemID);
  WriteLine("hideLabel: true,");
  WriteLine("flex: 1,");
  WriteLine("minHeight: 100,");
  if (CodeStyle)
    WriteLine("fieldCls: 'v-code',");
  WriteLine("readOnly: true,");
  WriteLine("value: '" + Esc(Value) + "'");
  WriteLine("}");
}

// Opens a text area whose value is filled by later Write calls. Until EndOutputArea all text is
// escaped, so a component writer called in between would end up as visible text in the value. As
// with BeginPanel, an unsafe id is left out and the area still opens, since the caller goes on
// writing into it.
void TCustomAJAXWidget::BeginOutputArea(bool CodeStyle, std::string_view ItemID)
{
  if (!RawOrEmpty(ItemID))
    ItemID = {};
  OpenComponent("textareafield");
  WriteLine("submitValue: false,");
  ItemIDLine(ItemID);
  WriteLine("hideLabel: true,");
  WriteLine("flex: 1,");
  if (CodeStyle)
  {
    WriteLine("fieldCls: 'v-code',");
    WriteLine("readOnly: true,");
  }
  // Write, not WriteLine: a line end here would fall inside the quoted string. Escaping starts
  // only afterwards, so that the opening quote itself stays a plain quote.
  Write("value: '");
  FEscapeOutput = true;
}

void TCustomAJAXWidget::EndOutputArea()
{
  // Escaping must end first, or the closing quote would be escaped and the string would never end.
  FEscapeOutput = false;
  WriteLine("'");
  WriteLine("}");
}

// A minimum above 0 also forbids a blank field. With MinLength 8 and MaxLength 63 the reply has
// allowBlank false, minLength 8 and maxLength 63; with MinLength 0 the allowBlank line is left
// out.
void TCustomAJAXWidget::WriteTextInput(std::string_view Label, std::string_view Name, std::string_view Value,
                                       int32_t MinLength, int32_t MaxLength, std::string_view VType,
                                       bool Password)
{
  if (!Raw(Name) || !RawOrEmpty(VType))
    return;
  OpenComponent("textfield");
  if (!VType.empty())
    WriteLine("vtype: " + Quoted(VType) + ",");
  WriteLine("name: " + Quoted(Name) + ",");
  if (Password)
    WriteLine("inputType: 'password',");
  WriteLine("value: '" + Esc(Value) + "',");
  FieldLines(Label);
  if (MinLength > 0)
    WriteLine("allowBlank: false,");
  WriteLine("minLength: " + std::to_string(MinLength) + ",");
  WriteLine("maxLength: " + std::to_string(MaxLength) + ",");
  WriteLine("anchor: '100%'");
  WriteLine("}");
}

void TCustomAJAXWidget::WriteTextField(std::string_view Label, std::string_view Name, std::string_view Value,
                                       int32_t MinLength, int32_t MaxLength, std::string_view VType)
{
  WriteTextInput(Label, Name, Value, MinLength, MaxLength, VType, false);
}

void TCustomAJAXWidget::WritePasswordField(std::string_view Label, std::string_view Name,
                                           std::string_view Value, int32_t MinLength, int32_t MaxLength)
{
  WriteTextInput(Label, Name, Value, MinLength, MaxLength, {}, true);
}

// Value is text, so the field can start out empty. Precision is used only together with Decimals;
// otherwise it is ignored.
void TCustomAJAXWidget::WriteNumberField(std::string_view Label, std::string_view Name,
                                         std::string_view Value, int64_t Min, int64_t Max, bool AllowBlank,
                                         bool Decimals, int32_t Precision)
{
  if (!Raw(Name))
    return;
  OpenComponent("numberfield");
  WriteLine("name: " + Quoted(Name) + ",");
  WriteLine("value: '" + Esc(Value) + "',");
  FieldLines(Label);
  if (!AllowBlank)
    WriteLine("allowBlank: false,");
  WriteLine("minValue: " + std::to_string(Min) + ",");
  WriteLine("maxValue: " + std::to_string(Max) + ",");
  if (Decimals)
  {
    WriteLine("allowDecimals: true,");
    WriteLine("decimalPrecision: " + std::to_string(Precision) + ",");
  }
  else
    WriteLine("allowDecimals: false,");
  WriteLine("anchor: '100%'");
  WriteLine("}");
}

// Shared by checkbox and radio button. InputValue is escaped here and may hold any text, unlike
// the values of WriteRadioGroup, which must pass Raw.
void TCustomAJAXWidget::WriteCheck(std::string_view XType, std::string_view Label, std::string_view Name,
                                   std::string_view InputValue, bool Checked, std::string_view ItemID)
{
  if (!Raw(Name) || !RawOrEmpty(ItemID))
    return;
  Separator();
  WriteLine("{");
  WriteLine("xtype: " + Quoted(XType) + ",");
  WriteLine("name: " + Quoted(Name) + ",");
  ItemIDLine(ItemID);
  WriteLine("inputValue: '" + Esc(InputValue) + "',");
  FieldLines(Label);
  WriteLine(Checked ? "checked: true," : "checked: false,");
  WriteLine("anchor: '100%'");
  WriteLine("}");
}

void TCustomAJAXWidget::WriteCheckbox(std::string_view Label, std::string_view Name,
                                      std::string_view InputValue, bool Checked, std::string_view ItemID)
{
  WriteCheck("checkboxfield", Label, Name, InputValue, Checked, ItemID);
}

void TCustomAJAXWidget::WriteRadio(std::string_view Label, std::string_view Name, std::string_view InputValue,
                                   bool Checked)
{
  WriteCheck("radiofield", Label, Name, InputValue, Checked, {});
}

// Labels and values pair up by index, so lists of different length write nothing. A CheckedIndex
// outside the list, such as -1, leaves every button unchecked.
void TCustomAJAXWidget::WriteRadioGroup(std::string_view Label, std::string_view Name,
                                        const std::vector<std::string>& BoxLabels,
                                        const std::vector<std::string>& InputValues, int32_t Columns,
                                        bool Vertical, int32_t CheckedIndex)
{
  if (!Raw(Name) || BoxLabels.size() != InputValues.size())
    return;
  // All values are checked before anything is written, so one bad value drops the whole group. An
  // empty value is refused too.
  for (const std::string& Value : InputValues)
    if (!Raw(Value))
      return;
  OpenComponent("radiogroup");
  WriteLine("fieldLabel: '" + Esc(Label) + "',");
  WriteLine("columns: " + std::to_string(Columns) + ",");
  if (Vertical)
    WriteLine("vertical: true,");
  WriteLine("items: [");
  std::string Buttons;
  for (size_t I = 0; I < BoxLabels.size(); ++I)
  {
    if (I > 0)
      Buttons += ",";
    // The closing quote of the input value comes from the last operand. Labels On and Off with
    // values 1 and 0 and CheckedIndex 1 give the first button inputValue: '1' }, and the second
    // inputValue: '0', checked: true}.
    Buttons += "{ boxLabel: '" + Esc(BoxLabels[I]) + "', name: '" + std::string(Name) + "', inputValue: '" +
               InputValues[I] + (static_cast<int32_t>(I) == CheckedIndex ? "', checked: true}" : "' }");
  }
  WriteLine(Buttons);
  WriteLine("]");
  WriteLine("}");
}

// The three lists run in parallel, one entry per choice. Different lengths, or one id that fails
// Raw, drop the whole box before any output.
void TCustomAJAXWidget::WriteComboBox(std::string_view Label, std::string_view Name, bool MultiSelect,
                                      const std::vector<std::string>& DisplayNames,
                                      const std::vector<std::string>& IDs, const std::vector<bool>& Selected)
{
  if (DisplayNames.size() != IDs.size() || IDs.size() != Selected.size() || !Raw(Name))
    return;
  for (const std::string& ID : IDs)
    if (!Raw(ID))
      return;
  OpenComponent("combobox");
  WriteLine("name: " + Quoted(Name) + ",");
  FieldLines(Label);
  if (MultiSelect)
    WriteLine("multiSelect: true,");
  std::string Values;
  std::string Last;
  // Collects every selected id for a multiple choice and the last one for a single choice. With
  // ids a, b, c and a and c selected, the value is ['a', 'c'] with MultiSelect and 'c' without.
  // With nothing selected the value line is left out.
  for (size_t I = 0; I < IDs.size(); ++I)
    if (Selected[I])
    {
      Values += (Values.empty() ? "" : ", ") + Quoted(IDs[I]);
      Last = IDs[I];
    }
  if (!Values.empty())
    WriteLine(MultiSelect ? "value: [" + Values + "]," : "value: " + Quoted(Last) + ",");
  for (const char* Line :
       {"displayField: 'name',", "editable: false,", "queryMode: 'local',", "valueField: 'id',",
        "anchor: '100%',", "        store: {", "            fields: ['id', 'name'],", "            data: ["})
    WriteLine(Line);
  // The last entry gets no comma: of three entries, those at index 0 and 1 end in one and the one
  // at index 2 does not.
  for (size_t I = 0; I < IDs.size(); ++I)
    WriteLine("                {id: " + Quoted(IDs[I]) + ", name: '" + Esc(DisplayNames[I]) +
              (I + 1 < IDs.size() ? "'}," : "'}"));
  WriteLine("            ]");
  WriteLine("        }");
  WriteLine("}");
}

void TCustomAJAXWidget::WriteDynamicGrid(std::string_view DataURL, std::string_view Title,
                                         std::string_view ItemID)
{
  if (!RawOrEmpty(ItemID))
    return;
  Separator();
  WriteLine("{");
  WriteLine("xtype: 'dynamicGrid',");
  ItemIDLine(ItemID);
  for (const char* Line : {"flex: 1,", "minHeight: 100,", "collapsed: false,", "collapsible: true,"})
    WriteLine(Line);
  WriteLine("title: '" + Esc(Title) + "',");
  WriteLine("url: '" + Esc(DataURL) + "'");
  WriteLine("}");
}

void TCustomAJAXWidget::WriteProgressBar(std::string_view Text, std::string_view ItemID)
{
  if (!RawOrEmpty(ItemID))
    return;
  OpenComponent("progressbar");
  ItemIDLine(ItemID);
  WriteLine("animate: true,");
  WriteLine("anchor: '100%',");
  WriteLine("text: '" + Esc(Text) + "'");
  WriteLine("}");
}

// The field name is fixed, so a form with two of these would send both files under the same name.
void TCustomAJAXWidget::WriteFileUploadField(std::string_view Label)
{
  OpenComponent("fileuploadfield");
  WriteLine("name: 'file',");
  WriteLine("value: '',");
  WriteLine("fieldLabel: '" + Esc(Label) + "',");
  WriteLine("labelWidth: 300,");
  WriteLine("allowBlank: false,");
  WriteLine("anchor: '100%'");
  WriteLine("}");
}

bool TCustomAJAXWidget::HasListener() const
{
  return !FInstanceName.empty() && FEnvironment.Bus.HasListener(FInstanceName);
}

// An empty instance name, as after a refusal, gives false before the bus is asked; the other push
// methods do the same.
bool TCustomAJAXWidget::AsyncOutput(std::string_view Text)
{
  return !FInstanceName.empty() && PushOutputText(FEnvironment.Bus, FInstanceName, Text);
}

bool TCustomAJAXWidget::AsyncOutputLine(std::string_view Text, bool Close)
{
  return !FInstanceName.empty() && PushOutputLine(FEnvironment.Bus, FInstanceName, Text, Close);
}

bool TCustomAJAXWidget::AsyncGridRow(const std::vector<std::string>& Cells, bool Close)
{
  return !FInstanceName.empty() &&
         PushFragment(FEnvironment.Bus, FInstanceName, GridRowFragment(Cells), Close);
}

bool TCustomAJAXWidget::AsyncWait(std::string_view Text)
{
  return !FInstanceName.empty() && PushFragment(FEnvironment.Bus, FInstanceName, WaitFragment(Text), false);
}

bool TCustomAJAXWidget::AsyncEndWait()
{
  return !FInstanceName.empty() && PushFragment(FEnvironment.Bus, FInstanceName, EndWaitFragment(), false);
}

// Passes false as the close flag, like the wait fragments, so this call only pushes the text and
// asks for no closing of the instance.
bool TCustomAJAXWidget::AsyncClosed(std::string_view Text)
{
  return !FInstanceName.empty() && PushFragment(FEnvironment.Bus, FInstanceName, ClosedFragment(Text), false);
}

// Takes ownership in every case: without an instance the thread object is destroyed unstarted when
// this returns, so callers must not keep a pointer to it.
bool TCustomAJAXWidget::StartThread(std::unique_ptr<TAJAXWidgetThread> Thread)
{
  return !FInstanceName.empty() && FEnvironment.Threads.Start(FSessionID, std::move(Thread));
}

// The worker can outlast this widget and its request, so Filter must not refer to either. The
// environment's clock must be set, since it is dereferenced here.
bool TCustomAJAXWidget::ExecuteShellAndProcessOutputAsync(const std::string& CommandLine,
                                                          std::function<bool(std::string&)> Filter)
{
  Log(lsDebug, "ExecuteShellAndProcessOutputAsync1");
  return StartThread(std::make_unique<TAJAXWidgetShellThread>(FEnvironment.Bus, FInstanceName, CommandLine,
                                                              true, std::move(Filter), *FEnvironment.Clock));
}

bool TCustomAJAXWidget::ExecuteProgramAndProcessOutputAsync(std::vector<std::string> Argv,
                                                            std::function<bool(std::string&)> Filter)
{
  return StartThread(std::make_unique<TAJAXWidgetShellThread>(
      FEnvironment.Bus, FInstanceName, std::move(Argv), true, std::move(Filter), *FEnvironment.Clock));
}

// Must come before the first component, while the first-item flag still has its initial value, and
// needs FinishReply to close the "data" list. WidgetName is written unescaped and has to be a
// plain name; the visible name and the path are escaped.
void TAJAXWidget::WriteWidgetStartReply(std::string_view WidgetName, std::string_view VisibleName)
{
  FWidgetName = WidgetName;
  WriteLine("{ \"success\": true, \"vwidgetinstanceid\": \"" + InstanceName() + "\", \"vwidgetname\": \"" +
            std::string(WidgetName) + "\", \"vwidgetvisiblename\": \"" + EscapeJavaScript(VisibleName) +
            "\", \"vwidgetpath\": \"" + EscapeJavaScript(SourceObjectPath()) + "\", \"data\": [");
}

} // namespace corvalin
