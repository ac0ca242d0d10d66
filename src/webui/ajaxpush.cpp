/*
 * Builds the JSON members that the bus carries to browsers and posts them to a named instance.
 * Long text is cut before it is escaped, so MaxPushedText counts raw bytes and an escaped fragment
 * can be longer. Each piece asks for a listener again, so a push may stop halfway with its first
 * pieces already posted.
 */
#include "webui/ajaxpush.h"

#include "foundation/escaping.h"
#include "webui/ajaxmessagehandler.h"

namespace corvalin
{

namespace
{

// Only Text is escaped; Key goes in as it is and must need no escaping. Key "o" with text "hi"
// gives "o": "hi".
std::string Quoted(std::string_view Key, std::string_view Text)
{
  std::string Result = "\"";
  Result += Key;
  Result += "\": \"";
  Result += EscapeJavaScript(Text);
  Result += '"';
  return Result;
}

// A piece ends where a character starts, so no UTF-8 sequence is split
// between two fragments.
size_t PieceLength(std::string_view Text)
{
  if (Text.size() <= MaxPushedText)
    return Text.size();
  size_t Length = MaxPushedText;
  // Steps back over UTF-8 continuation bytes: a three-byte character starting at 4095 gives length
  // 4095 and moves whole to the next piece. The lower bound of 4092 keeps malformed text from
  // shrinking the piece to nothing, which would stall the callers' loops.
  while (Length > MaxPushedText - 4 && (static_cast<unsigned char>(Text[Length]) & 0xC0) == 0x80)
    --Length;
  return Length;
}

} // namespace

std::string OutputFragment(std::string_view Text)
{
  return Quoted("o", Text);
}

std::string LineFragment(std::string_view Line)
{
  return Quoted("ol", Line);
}

std::string GridRowFragment(const std::vector<std::string>& Cells)
{
  // The browser's grid unescapes the cell text once more after the JSON.
  std::string Result = "\"og\": [";
  for (size_t I = 0; I < Cells.size(); ++I)
  {
    if (I > 0)
      Result += ", ";
    Result += '"';
    Result += EscapeJavaScript(EscapeJavaScript(Cells[I]));
    Result += '"';
  }
  Result += ']';
  return Result;
}

std::string ProgressFragment(int32_t Value, std::string_view Text)
{
  return "\"op\": \"" + std::to_string(Value) + "\", " + Quoted("opt", Text);
}

std::string WaitFragment(std::string_view Text)
{
  return Quoted("wait", Text);
}

std::string EndWaitFragment()
{
  return "\"endwait\": \"end\"";
}

std::string ClosedFragment(std::string_view Text)
{
  return Quoted("closed", Text);
}

bool PushFragment(TAjaxMessageHandler& Bus, std::string_view Instance, std::string_view Fragment, bool Close)
{
  // The check and the post lock the bus separately, so true means only that somebody listened at
  // the check.
  if (!Bus.HasListener(Instance))
    return false;
  Bus.PostMessage(Instance, Fragment, Close);
  return true;
}

bool PushOutputText(TAjaxMessageHandler& Bus, std::string_view Instance, std::string_view Text)
{
  // Runs at least once, so empty text still posts an empty fragment.
  do
  {
    const size_t Length = PieceLength(Text);
    if (!PushFragment(Bus, Instance, OutputFragment(Text.substr(0, Length)), false))
      return false;
    Text.remove_prefix(Length);
  } while (!Text.empty());
  return true;
}

bool PushOutputLine(TAjaxMessageHandler& Bus, std::string_view Instance, std::string_view Line, bool Close)
{
  // The remainder is never empty after a cut, so Close always travels with the last piece: 5000
  // ASCII bytes go as 4096 and 904.
  while (Line.size() > MaxPushedText)
  {
    const size_t Length = PieceLength(Line);
    if (!PushFragment(Bus, Instance, LineFragment(Line.substr(0, Length)), false))
      return false;
    Line.remove_prefix(Length);
  }
  return PushFragment(Bus, Instance, LineFragment(Line), Close);
}

} // namespace corvalin
