/*
 * Checks the text that widgets and tools send to the browser: component descriptions gathered in a
 * reply buffer, pushes that go through the message bus, and answers written straight to the
 * connection. The fixture holds one widget built on a request of session S1, while tests that need
 * another query or user make their own request and tool. Writers append to the buffer, and
 * TakeOutput, FinishReply and FormatError hand back text and leave the buffer empty, so one check
 * does not see the output of the one before. Pushes bypass the buffer: they travel under the
 * instance name and are collected with PollAll.
 */
#include "webui/ajaxwidget.h"

#include "tests/webui/widgetfixture.h"
#include "webui/ajaxconfigtool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// Makes the base class concrete. HandleRequest can answer with an empty string because the tests
// call the writers directly and never dispatch a request.
class TPlainWidget : public TAJAXWidget
{
public:
  using TAJAXWidget::TAJAXWidget;
  std::string HandleRequest() override { return {}; }
};

// The same for tools. Tests construct one locally, because the query and the user are passed in
// through the constructor.
class TPlainTool : public TAJAXConfigTool
{
public:
  using TAJAXConfigTool::TAJAXConfigTool;
  std::string HandleRequest() override { return {}; }
};

// Ends every line with CR LF, the last one included, so {"a", "b"} gives "a\r\nb\r\n" and an empty
// list gives an empty string. Expected texts that stop in the middle of a line therefore have to
// be spelled out by hand.
std::string Lines(const std::vector<std::string>& List)
{
  std::string Text;
  for (const std::string& Line : List)
    Text += Line + "\r\n";
  return Text;
}

class AjaxWidget : public ::testing::Test
{
protected:
  // Members are built in the order of declaration and destroyed in reverse. The widget uses the
  // environment and the connection, so it has to stay below both.
  test::TWidgetFixture F;
  // The source object comes back as the widget path in the start reply, which is why the golden
  // text contains LAN.
  test::TWidgetRequest R{"sessionid=S1&sourceobject=LAN"};
  TPlainWidget W{F.Environment, R.Connection, "alice"};
};

TEST_F(AjaxWidget, WritesEveryComponentAsTheGoldenText)
{
  // The apostrophes in the visible name show that the start reply escapes too: they arrive as \'
  // inside a double-quoted string.
  W.WriteWidgetStartReply("demo", "Demo 'one'");
  // From here until EndForm the components land in the form's items list, where the writers put a
  // lone comma between neighbours.
  W.BeginForm();
  W.WriteHeading("Head");
  W.WriteSubHeading("Sub");
  W.WriteText("Text");
  W.WriteHiddenField("h", "v");
  // A panel opens a list of its own: the first field inside it has no comma before it, and the
  // checkbox after EndPanel gets one again.
  W.BeginPanel("Settings", "p1");
  // A minimum length of 1 adds the allowBlank: false line; the password field below, with minimum
  // 0, goes without it. The last argument becomes the vtype line.
  W.WriteTextField("Host:", "host", "x", 1, 255, "hostname");
  W.WritePasswordField("Password:", "pw", "", 0, 64);
  // The two number fields take opposite flags. The first may not be blank and allows two decimals,
  // so it has both allowBlank: false and decimalPrecision: 2. The second may be blank and takes
  // whole numbers, so both lines are missing.
  W.WriteNumberField("Count:", "count", "5", 1, 100, false, true, 2);
  W.WriteNumberField("Size:", "size", "", 0, 9, true, false, 0);
  W.EndPanel();
  W.WriteCheckbox("Verbose:", "verbose", "1", true, "cb");
  W.WriteRadio("Fast:", "speed", "fast", false);
  // The last argument is a zero-based index: 1 marks the second button, B, as checked. The numbers
  // and flag before it give two columns and a vertical layout.
  W.WriteRadioGroup("Mode:", "mode", {"A", "B"}, {"a", "b"}, 2, true, 1);
  // The flags run parallel to the names and values. The first is set, so the value line shows '1',
  // the value and not the name One.
  W.WriteComboBox("Pick:", "pick", false, {"One", "Two"}, {"1", "2"}, {true, false});
  // The slash of the URL is expected as \/, because the escaping applies to URLs as well.
  W.WriteDynamicGrid("/exec?module=x", "Grid", "g");
  W.WriteProgressBar("Busy", "bar");
  W.WriteFileUploadField("File:");
  W.WriteTextArea("out", true, "output");
  W.EndForm();
  // The name is generated when the widget is constructed, so it has to be spliced into the golden
  // text instead of being written there.
  const std::string Instance = W.InstanceName();
  const std::string Expected = Lines({
      "{ \"success\": true, \"vwidgetinstanceid\": \"" + Instance +
          "\", \"vwidgetname\": \"demo\", \"vwidgetvisiblename\": \"Demo \\'one\\'\", \"vwidgetpath\": "
          "\"LAN\", "
          "\"data\": [",
      "{",
      "xtype: 'form',",
      "id: '',",
      "itemId: 'ToolForm',",
      "autoScroll: true,",
      "bodyBorder: false,",
      "bodyPadding: 20,",
      "frameHeader: false,",
      "header: false,",
      "layout: {",
      "  align: 'stretch',",
      "  type: 'vbox'",
      "},",
      "standardSubmit: false,",
      "url: '',",
      "items: [",
      // No separator before the first component of a list.
      "{",
      "xtype: 'label',",
      "anchor: '100%',",
      "html: '<h1>Head</h1>'",
      "}",
      ",",
      "{",
      "xtype: 'label',",
      "anchor: '100%',",
      "html: '<h2>Sub</h2>'",
      "}",
      ",",
      "{",
      "xtype: 'label',",
      "anchor: '100%',",
      "html: 'Text<br><br>'",
      "}",
      ",",
      "{",
      "xtype: 'hiddenfield',",
      "name: 'h',",
      "value: 'v'",
      "}",
      ",",
      "{",
      "xtype: 'panel',",
      "itemId: 'p1',",
      "layout: {",
      "  type: 'anchor'",
      "},",
      "collapsed: false,",
      "collapsible: true,",
      "bodyPadding: 20,",
      "title: 'Settings',",
      "items: [",
      "{",
      "xtype: 'textfield',",
      "vtype: 'hostname',",
      "name: 'host',",
      "value: 'x',",
      "fieldLabel: ' Host:',",
      "labelWidth: 300,",
      "allowBlank: false,",
      "minLength: 1,",
      "maxLength: 255,",
      "anchor: '100%'",
      "}",
      ",",
      "{",
      "xtype: 'textfield',",
      "name: 'pw',",
      "inputType: 'password',",
      "value: '',",
      "fieldLabel: ' Password:',",
      "labelWidth: 300,",
      "minLength: 0,",
      "maxLength: 64,",
      "anchor: '100%'",
      "}",
      ",",
      "{",
      "xtype: 'numberfield',",
      "name: 'count',",
      "value: '5',",
      "fieldLabel: ' Count:',",
      "labelWidth: 300,",
      "allowBlank: false,",
      "minValue: 1,",
      "maxValue: 100,",
      "allowDecimals: true,",
      "decimalPrecision: 2,",
      "anchor: '100%'",
      "}",
      ",",
      "{",
      "xtype: 'numberfield',",
      "name: 'size',",
      "value: '',",
      "fieldLabel: ' Size:',",
      "labelWidth: 300,",
      "minValue: 0,",
      "maxValue: 9,",
      "allowDecimals: false,",
      "anchor: '100%'",
      "}",
      "]",
      "}",
      ",",
      "{",
      "xtype: 'checkboxfield',",
      "name: 'verbose',",
      "itemId: 'cb',",
      "inputValue: '1',",
      "fieldLabel: ' Verbose:',",
      "labelWidth: 300,",
      "checked: true,",
      "anchor: '100%'",
      "}",
      ",",
      "{",
      "xtype: 'radiofield',",
      "name: 'speed',",
      "inputValue: 'fast',",
      "fieldLabel: ' Fast:',",
      "labelWidth: 300,",
      "checked: false,",
      "anchor: '100%'",
      "}",
      ",",
      "{",
      "xtype: 'radiogroup',",
      "fieldLabel: 'Mode:',",
      "columns: 2,",
      "vertical: true,",
      "items: [",
      "{ boxLabel: 'A', name: 'mode', inputValue: 'a' },{ boxLabel: 'B', name: 'mode', inputValue: 'b', "
      "checked: "
      "true}",
      "]",
      "}",
      ",",
      "{",
      "xtype: 'combobox',",
      "name: 'pick',",
      "fieldLabel: ' Pick:',",
      "labelWidth: 300,",
      "value: '1',",
      "displayField: 'name',",
      "editable: false,",
      "queryMode: 'local',",
      "valueField: 'id',",
      "anchor: '100%',",
      "        store: {",
      "            fields: ['id', 'name'],",
      "            data: [",
      "                {id: '1', name: 'One'},",
      "                {id: '2', name: 'Two'}",
      "            ]",
      "        }",
      "}",
      ",",
      "{",
      "xtype: 'dynamicGrid',",
      "itemId: 'g',",
      "flex: 1,",
      "minHeight: 100,",
      "collapsed: false,",
      "collapsible: true,",
      "title: 'Grid',",
      "url: '\\/exec?module=x'",
      "}",
      ",",
      "{",
      "xtype: 'progressbar',",
      "itemId: 'bar',",
      "animate: true,",
      "anchor: '100%',",
      "text: 'Busy'",
      "}",
      ",",
      "{",
      "xtype: 'fileuploadfield',",
      "name: 'file',",
      "value: '',",
      "fieldLabel: 'File:',",
      "labelWidth: 300,",
      "allowBlank: false,",
      "anchor: '100%'",
      "}",
      ",",
      "{",
      "xtype: 'textareafield',",
      "submitValue: false,",
      "itemId: 'output',",
      "hideLabel: true,",
      "flex: 1,",
      "minHeight: 100,",
      "fieldCls: 'v-code',",
      "readOnly: true,",
      "value: 'out'",
      "}",
      "]",
      "}",
      "]",
      "}",
  });
  // FinishReply adds the last two lines, which close the data list and the reply object. The two
  // checks after it make sure that no component was dropped for its name and that nothing stayed
  // in the buffer.
  EXPECT_EQ(W.FinishReply(), Expected);
  EXPECT_EQ(W.RefusedWrites(), 0);
  EXPECT_EQ(W.TakeOutput(), "");
}

TEST_F(AjaxWidget, EscapesGivenTextsAndRefusesUnsafeRawNames)
{
  // One text with every case to be escaped: both kinds of quote, a backslash, CR, LF and a closing
  // script tag, whose slash gets a backslash so that the tag does not appear literally in the
  // reply.
  const std::string Nasty = "a'b\\c\r\nd\"</script>";
  const std::string Escaped = "a\\'b\\\\c\\r\\nd\\\"<\\/script>";
  W.WriteText(Nasty);
  // The given text serves as label and as value, while the field name is a plain one: names are
  // not escaped but checked.
  W.WriteTextField(Nasty, "host", Nasty, 0, 9);
  EXPECT_EQ(W.TakeOutput(),
            Lines({"{", "xtype: 'label',", "anchor: '100%',", "html: '" + Escaped + "<br><br>'", "}", ",",
                   "{", "xtype: 'textfield',", "name: 'host',", "value: '" + Escaped + "',",
                   "fieldLabel: ' " + Escaped + "',", "labelWidth: 300,", "minLength: 0,", "maxLength: 9,",
                   "anchor: '100%'", "}"}));
  // Every writer that puts a name or id in the reply unescaped refuses an
  // unsafe one and writes nothing.
  const std::vector<std::string> Unsafe = {"x'", "a b", "x</script>", "", std::string(256, 'a'), "\xc3\xa9"};
  // Runs along with the widget's refusal counter, which taking the output does not reset. With six
  // names and six writers the last round expects 36.
  int32_t Expected = 0;
  // The names fail for different reasons: a quote, a space, markup, nothing at all, 256 harmless
  // letters that are simply too many, and a letter outside ASCII.
  for (const std::string& Name : Unsafe)
  {
    SCOPED_TRACE(Name);
    W.WriteHiddenField(Name, "v");
    W.WriteTextField("L", Name, "v", 0, 1);
    // The empty text is not tried as an item id. Another unsafe id takes its place, so that this
    // writer still refuses in that round and the count of six holds.
    W.WriteCheckbox("L", "ok", "1", false, Name.empty() ? "x y" : Name);
    W.WriteRadioGroup("L", "ok", {"A"}, {Name}, 1, false, 0);
    W.WriteComboBox("L", "ok", false, {"A"}, {Name}, {true});
    W.WriteTextArea("v", false, Name.empty() ? "'" : Name);
    Expected += 6;
    EXPECT_EQ(W.TakeOutput(), "");
    EXPECT_EQ(W.RefusedWrites(), Expected);
  }
  // The counterpart to the refusals: letters, digits, dots, underscores and hyphens pass together.
  EXPECT_TRUE(IsSafeRawName("TMP12.a_b-c"));
}

TEST_F(AjaxWidget, ComboBoxEdgeCases)
{
  // Lists of different length: nothing at all.
  W.WriteComboBox("L", "c", false, {"A", "B"}, {"a"}, {false, false});
  EXPECT_EQ(W.TakeOutput(), "");
  // Single select with two selected shows the last; multi-select lists both.
  W.WriteComboBox("L", "c", false, {"A", "B"}, {"a", "b"}, {true, true});
  EXPECT_NE(W.TakeOutput().find("\r\nvalue: 'b',\r\n"), std::string::npos);
  W.WriteComboBox("L", "c", true, {"A", "B"}, {"a", "b"}, {true, true});
  // Kept in a variable because taking the output empties the buffer, and the text is needed for
  // the check and for the failure message.
  const std::string Multi = W.TakeOutput();
  EXPECT_NE(Multi.find("\r\nmultiSelect: true,\r\nvalue: ['a', 'b'],\r\n"), std::string::npos) << Multi;
  // Nothing selected: no value line.
  W.WriteComboBox("L", "c", false, {"A"}, {"a"}, {false});
  // The colon matters in the search: the component still has a valueField line, which must not
  // count as a value.
  EXPECT_EQ(W.TakeOutput().find("value:"), std::string::npos);
}

TEST_F(AjaxWidget, OutputAreaEscapesWhatIsWrittenUntilItEnds)
{
  // The area leaves its value string open, so lines written before EndOutputArea become part of
  // that string, with quote and line end escaped. The same line written afterwards goes out raw.
  W.BeginOutputArea(false, "output");
  W.WriteLine("it's");
  W.EndOutputArea();
  W.WriteLine("it's");
  EXPECT_EQ(W.TakeOutput(), Lines({"{", "xtype: 'textareafield',", "submitValue: false,", "itemId: 'output',",
                                   "hideLabel: true,", "flex: 1,"}) +
                                "value: 'it\\'s\\r\\n'\r\n}\r\nit's\r\n");
}

TEST_F(AjaxWidget, FormatErrorReplacesTheBufferAndEscapes)
{
  // Leaves a half-written form in the buffer, which must not show up in the error reply or after
  // it.
  W.BeginForm();
  EXPECT_EQ(W.FormatError("bad \"x\""), "{ \"success\": false, \"errormsg\": \"bad \\\"x\\\"\"}\r\n");
  EXPECT_EQ(W.TakeOutput(), "");
}

TEST_F(AjaxWidget, InstanceIsTakenFromTheRequestOnlyWhenTheSessionHoldsIt)
{
  // The fixture's query has no instanceid, so the widget made a new instance and registered it on
  // the bus under S1. The cases below use that name as the known one.
  EXPECT_TRUE(W.InstanceName().starts_with("TMP"));
  EXPECT_TRUE(F.Bus.HasInstance("S1", W.InstanceName()));
  struct TCase
  {
    const char* Name;
    std::string Query;
    bool Refused;
    bool SameAsFirst;
  };
  // The %27 in the last query is a URL-encoded apostrophe, so the name is unsafe only after
  // decoding.
  const std::vector<TCase> Cases = {
      {"the session's own", "sessionid=S1&instanceid=" + W.InstanceName(), false, true},
      {"empty means new", "sessionid=S1&instanceid=", false, false},
      {"absent means new", "sessionid=S1", false, false},
      {"another session's", "sessionid=S2&instanceid=" + W.InstanceName(), true, false},
      {"unsafe", "sessionid=S1&instanceid=TMP1%27", true, false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    test::TWidgetRequest Request(Case.Query);
    TPlainTool Tool(F.Environment, Request.Connection, "alice");
    EXPECT_EQ(Tool.InstanceRefused(), Case.Refused);
    EXPECT_EQ(Tool.InstanceName() == W.InstanceName(), Case.SameAsFirst);
    // A refused request leaves the name empty and does not fall back to a new instance. An empty
    // or missing parameter is no refusal and gives a fresh name.
    EXPECT_EQ(Tool.InstanceName().empty(), Case.Refused);
  }
}

TEST_F(AjaxWidget, ToolStartReplyNamesTheRun)
{
  test::TWidgetRequest Request("sessionid=S1&sourceobject=A.B");
  TPlainTool Tool(F.Environment, Request.Connection, "alice");
  Tool.WriteToolStartReply("ping", "Ping \"tool\"", SubmitAjax, false);
  // Stops before the closing quote of the submit method, so that both endings below can be
  // appended to it: one goes straight to the data list, the other has the maximum width in
  // between.
  const std::string Head =
      "{ \"success\": true, \"vtoolfinished\": false, \"vtoolinstanceid\": \"" + Tool.InstanceName() +
      "\", \"vtoolname\": \"ping\", \"vtoolvisiblename\": \"Ping \\\"tool\\\"\", \"vtoolpath\": "
      "\"A.B\", \"vtoolsubmitmethod\": \"ajax";
  // The data list is still open here, since only FinishReply closes it.
  EXPECT_EQ(Tool.TakeOutput(), Head + "\", \"data\": [\r\n");
  Tool.WriteToolStartReply("ping", "Ping \"tool\"", SubmitAjax, false, 640);
  EXPECT_EQ(Tool.FinishReply(), Head + "\", \"vtoolmaxwidth\": 640, \"data\": [\r\n]\r\n}\r\n");
  EXPECT_EQ(Tool.ToolName(), "ping");
}

TEST_F(AjaxWidget, PushesReachTheBrowserOnlyWhileItListens)
{
  ASSERT_TRUE(W.HasListener());
  EXPECT_TRUE(W.AsyncOutput("a\"b"));
  EXPECT_TRUE(W.AsyncGridRow({"x\\y", "z"}));
  EXPECT_TRUE(W.AsyncWait("wait"));
  EXPECT_TRUE(W.AsyncEndWait());
  EXPECT_TRUE(W.AsyncClosed("bye"));
  EXPECT_TRUE(W.AsyncOutputLine("last", true));
  const std::string I = "{ \"instance\": \"" + W.InstanceName() + "\", ";
  // The order is that of the calls. In the grid row the single backslash of x\y arrives as four,
  // two for each round of escaping.
  const std::vector<std::string> Expected = {
      I + "\"o\": \"a\\\"b\"}",
      // Escaped twice: the grid unescapes once more.
      I + "\"og\": [\"x\\\\\\\\y\", \"z\"]}",
      I + "\"wait\": \"wait\"}",
      I + "\"endwait\": \"end\"}",
      I + "\"closed\": \"bye\"}",
      "{ \"instance\": \"" + W.InstanceName() + "\", \"closed\": true, \"ol\": \"last\"}",
  };
  EXPECT_EQ(F.PollAll("S1"), Expected);
  // The closing fragment ended the instance: nobody listens any more.
  EXPECT_FALSE(W.HasListener());
  EXPECT_FALSE(W.AsyncOutput("late"));
}

TEST_F(AjaxWidget, LongOutputIsPushedInBoundedPieces)
{
  // A letter that needs no escaping, so the pieces can be joined and compared with the original
  // directly.
  const std::string Long(10000, 'x');
  EXPECT_TRUE(W.AsyncOutput(Long));
  const std::vector<std::string> Items = F.PollAll("S1");
  ASSERT_EQ(Items.size(), 3u);
  std::string Joined;
  for (const std::string& Item : Items)
  {
    // The marker is six characters long, so Start is the first character of the text. The length
    // then leaves off the two closing characters, the quote and the brace.
    const size_t Start = Item.find("\"o\": \"") + 6;
    Joined += Item.substr(Start, Item.size() - Start - 2);
  }
  EXPECT_EQ(Joined, Long);
}

TEST_F(AjaxWidget, SourceObjectChecks)
{
  // The object exists and alice may only read it. That separates the two errors: an object that
  // exists but is closed to the user gives the permission text, a path that leads to no object
  // gives the illegal one.
  F.Configuration.Add("LAN");
  F.Configuration.Readers.insert("alice:LAN");
  struct TCase
  {
    const char* Name;
    std::string Query;
    std::string User;
    bool ForWriting;
    std::string Error;
  };
  const std::vector<TCase> Cases = {
      {"readable", "sourceobject=LAN", "alice", false, ""},
      {"read only", "sourceobject=LAN", "alice", true, "No permission to access this object"},
      {"no right", "sourceobject=LAN", "bob", false, "No permission to access this object"},
      {"names nothing", "sourceobject=WAN", "alice", false, "Illegal source object"},
      {"no path", "", "alice", false, "Illegal source object"},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    test::TWidgetRequest Request("sessionid=S1&" + Case.Query);
    TPlainTool Tool(F.Environment, Request.Connection, Case.User);
    // An empty result means that the check passed. Otherwise the result is the complete error
    // reply, not just its message.
    EXPECT_EQ(Tool.CheckSourceObject(Case.ForWriting), Case.Error.empty() ? "" : AjaxErrorReply(Case.Error));
  }
}

TEST_F(AjaxWidget, DirectOutputAndNoContentAnswerOnTheConnection)
{
  test::TWidgetRequest Streamed("sessionid=S1");
  TPlainTool Tool(F.Environment, Streamed.Connection, "alice");
  // Still buffered at this point. The switch sends the header and then this text, and the next
  // Write goes out directly, so the body must read as one piece after the blank line.
  Tool.Write("before ");
  Tool.SwitchToDirectOutput();
  Tool.Write("after");
  const std::string& Sent = Streamed.Stream.Output();
  EXPECT_TRUE(Sent.starts_with("HTTP/1.1 200")) << Sent;
  EXPECT_TRUE(Sent.ends_with("\r\n\r\nbefore after")) << Sent;
  EXPECT_EQ(Tool.TakeOutput(), "");

  // Needs a connection of its own, as the first one has already been answered.
  test::TWidgetRequest Empty("sessionid=S1");
  TPlainTool Quiet(F.Environment, Empty.Connection, "alice");
  EXPECT_TRUE(Quiet.SendNoContent());
  EXPECT_TRUE(Empty.Stream.Output().starts_with("HTTP/1.1 204")) << Empty.Stream.Output();
}

} // namespace
} // namespace corvalin
