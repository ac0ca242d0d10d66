// Texts a user or the configuration gives end up inside single-quoted strings
// of the widget replies and inside the double-quoted strings of the pushed
// fragments. Whatever bytes they hold, a strict reader must get back exactly
// the text from its line: no bare quote ends the string early, no CR or LF
// breaks the line, and "</" never appears to close a script block. Names
// written unescaped must be refused unless they are safe.
//
// Input: one byte choosing the writer, then the text.
#include "tests/webui/widgetfixture.h"
#include "webui/ajaxpush.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{

class TFuzzWidget : public corvalin::TAJAXWidget
{
public:
  using corvalin::TAJAXWidget::TAJAXWidget;
  std::string HandleRequest() override { return {}; }
};

void Require(bool Condition)
{
  if (!Condition)
    std::abort();
}

// The text of a JavaScript string body; aborts on a bare quote, CR or LF.
std::string Unescape(std::string_view Body, char Quote)
{
  std::string Text;
  for (size_t I = 0; I < Body.size(); ++I)
  {
    const char C = Body[I];
    Require(C != Quote && C != '\r' && C != '\n');
    if (C != '\\')
    {
      Text += C;
      continue;
    }
    Require(++I < Body.size());
    switch (Body[I])
    {
    case 'r':
      Text += '\r';
      break;
    case 'n':
      Text += '\n';
      break;
    case '\\':
    case '/':
    case '"':
    case '\'':
      Text += Body[I];
      break;
    default:
      std::abort();
    }
  }
  return Text;
}

// The body of the one line of Output that begins with Head and ends with
// Tail (before CR LF), read back.
std::string ReadBack(const std::string& Output, std::string_view Head, std::string_view Tail, char Quote)
{
  Require(Output.find("</") == std::string::npos);
  size_t Start = 0;
  while (Start < Output.size())
  {
    const size_t End = Output.find("\r\n", Start);
    Require(End != std::string::npos);
    const std::string_view Line(Output.data() + Start, End - Start);
    if (Line.starts_with(Head) && Line.ends_with(Tail) && Line.size() >= Head.size() + Tail.size())
      return Unescape(Line.substr(Head.size(), Line.size() - Head.size() - Tail.size()), Quote);
    Start = End + 2;
  }
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  const uint8_t Choice = Data[0];
  const std::string Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  static auto* F = new corvalin::test::TWidgetFixture();
  corvalin::test::TWidgetRequest Request("sessionid=S1");
  TFuzzWidget W(F->Environment, Request.Connection, "fuzz");
  switch (Choice % 6)
  {
  case 0:
    W.WriteText(Text);
    Require(ReadBack(W.TakeOutput(), "html: '", "<br><br>'", '\'') == Text);
    break;
  case 1:
    W.WriteTextField(Text, "name", Text, 0, 1);
    {
      const std::string Out = W.TakeOutput();
      Require(ReadBack(Out, "value: '", "',", '\'') == Text);
      Require(ReadBack(Out, "fieldLabel: ' ", "',", '\'') == Text);
    }
    break;
  case 2:
    W.BeginOutputArea(false, "output");
    W.WriteLine(Text);
    W.EndOutputArea();
    Require(ReadBack(W.TakeOutput(), "value: '", "'", '\'') == Text + "\r\n");
    break;
  case 3:
    W.WriteComboBox("L", "c", false, {Text}, {"id"}, {true});
    Require(ReadBack(W.TakeOutput(), "                {id: 'id', name: '", "'}", '\'') == Text);
    break;
  case 4:
  {
    // Raw names: written only when safe, and then as they are.
    W.WriteHiddenField(Text, "v");
    const std::string Out = W.TakeOutput();
    Require(Out.empty() != corvalin::IsSafeRawName(Text));
    if (!Out.empty())
      Require(Out.find("name: '" + Text + "',\r\n") != std::string::npos);
    break;
  }
  default:
  {
    const std::string Line = corvalin::LineFragment(Text);
    Require(Line.starts_with("\"ol\": \"") && Line.ends_with("\""));
    Require(Line.find("</") == std::string::npos);
    Require(Unescape(std::string_view(Line).substr(7, Line.size() - 8), '"') == Text);
    break;
  }
  }
  return 0;
}
