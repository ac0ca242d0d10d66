/*
 * Turns the text of one websocket message into an attach or destroy request, or refuses it.
 * TJSONReader walks the text once from left to right, its position only ever moving forward, and
 * reports the first thing that does not fit as false. ParseObject drives the reader over the
 * top-level object, keeps the values of the keys it knows and has the rest skipped.
 * ParseAjaxWebsocketRequest wraps this so that a refusal, even one late in the text, leaves an
 * empty request.
 */
#include "webui/websocketmessageparser.h"

namespace corvalin
{

namespace
{

class TJSONReader
{
public:
  // FText is only a view, so the text must outlive the reader.
  explicit TJSONReader(std::string_view Text) : FText(Text) {}

  bool AtEnd()
  {
    SkipSpace();
    return FPos == FText.size();
  }
  // Consumes C only if it comes next after white space. On false nothing but that space is gone,
  // so callers can probe for an optional '}' or ',' and read on.
  bool Expect(char C)
  {
    SkipSpace();
    if (FPos < FText.size() && FText[FPos] == C)
    {
      ++FPos;
      return true;
    }
    return false;
  }
  // A string; escapes decoded for the ASCII ones, \u kept only below 0x80
  // (names never need more).
  bool String(std::string& Out)
  {
    Out.clear();
    if (!Expect('"'))
      return false;
    while (FPos < FText.size())
    {
      const char C = FText[FPos++];
      if (C == '"')
        return true;
      // JSON wants control characters escaped, so a raw line break inside a string is refused. The
      // cast keeps bytes from 0x80 up from counting as negative.
      if (static_cast<unsigned char>(C) < 0x20)
        return false;
      if (C != '\\')
      {
        Out += C;
        continue;
      }
      if (FPos >= FText.size())
        return false;
      const char E = FText[FPos++];
      switch (E)
      {
      case '"':
        Out += '"';
        break;
      case '\\':
        Out += '\\';
        break;
      case '/':
        Out += '/';
        break;
      case 'b':
        Out += '\b';
        break;
      case 'f':
        Out += '\f';
        break;
      case 'n':
        Out += '\n';
        break;
      case 'r':
        Out += '\r';
        break;
      case 't':
        Out += '\t';
        break;
      case 'u':
      {
        // FPos is at most the size here, so the subtraction cannot wrap, and the four reads below
        // stay inside the text.
        if (FText.size() - FPos < 4)
          return false;
        unsigned Value = 0;
        for (int Index = 0; Index < 4; ++Index)
        {
          const char H = FText[FPos++];
          // Each digit shifts the earlier ones up by four bits: 0041 gives 0, 0, 4, then 0x41, an
          // 'A'.
          Value <<= 4;
          if (H >= '0' && H <= '9')
            Value |= static_cast<unsigned>(H - '0');
          else if (H >= 'a' && H <= 'f')
            Value |= static_cast<unsigned>(H - 'a' + 10);
          else if (H >= 'A' && H <= 'F')
            Value |= static_cast<unsigned>(H - 'A' + 10);
          else
            return false;
        }
        // Outside ASCII the name is refused later anyway: keep a marker.
        Out += Value < 0x80 ? static_cast<char>(Value) : '\x01';
        break;
      }
      default:
        return false;
      }
    }
    return false;
  }

  // Any value, skipped.
  bool Skip(size_t Depth)
  {
    // Bounds the recursion. Values of top-level keys start at depth 1, so sixteen nested arrays
    // are entered and a value inside the sixteenth is refused.
    if (Depth > AjaxWebsocketMaxDepth)
      return false;
    SkipSpace();
    if (FPos >= FText.size())
      return false;
    const char C = FText[FPos];
    if (C == '"')
    {
      std::string Ignored;
      return String(Ignored);
    }
    if (C == '{')
    {
      ++FPos;
      if (Expect('}'))
        return true;
      // A comma promises another member: {"a":1,} fails when String meets the brace.
      do
      {
        std::string Key;
        if (!String(Key) || !Expect(':') || !Skip(Depth + 1))
          return false;
      } while (Expect(','));
      return Expect('}');
    }
    if (C == '[')
    {
      ++FPos;
      if (Expect(']'))
        return true;
      do
      {
        if (!Skip(Depth + 1))
          return false;
      } while (Expect(','));
      return Expect(']');
    }
    // Only the word is consumed. In "truex" the x stays and makes the caller's next Expect fail.
    for (const std::string_view Word : {"true", "false", "null"})
      if (FText.substr(FPos, Word.size()) == Word)
      {
        FPos += Word.size();
        return true;
      }
    return Number();
  }

private:
  void SkipSpace()
  {
    while (FPos < FText.size() &&
           (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' || FText[FPos] == '\r'))
      ++FPos;
  }
  bool Digits()
  {
    const size_t Start = FPos;
    while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9')
      ++FPos;
    return FPos > Start;
  }
  // Digits are required after a minus, a dot and an exponent, so "-", "1." and "1e+" are refused.
  bool Number()
  {
    if (FPos < FText.size() && FText[FPos] == '-')
      ++FPos;
    if (!Digits())
      return false;
    if (FPos < FText.size() && FText[FPos] == '.')
    {
      ++FPos;
      if (!Digits())
        return false;
    }
    if (FPos < FText.size() && (FText[FPos] == 'e' || FText[FPos] == 'E'))
    {
      ++FPos;
      if (FPos < FText.size() && (FText[FPos] == '+' || FText[FPos] == '-'))
        ++FPos;
      if (!Digits())
        return false;
    }
    return true;
  }

  std::string_view FText;
  size_t FPos = 0;
};

bool ValidInstanceName(std::string_view Name)
{
  if (Name.empty() || Name.size() > AjaxWebsocketMaxInstanceLength)
    return false;
  for (const char C : Name)
    if (C <= ' ' || C >= 127 || C == '"' || C == '\\')
      return false;
  return true;
}

// Keys may come in any order, and of a repeated key the last one counts. A request without
// "instance" passes with an empty list.
bool ParseObject(TJSONReader& Reader, TAjaxWebsocketRequest& Request)
{
  bool ModuleSeen = false;
  std::string Action;
  if (!Reader.Expect('{'))
    return false;
  if (Reader.Expect('}'))
    return false;
  do
  {
    std::string Key;
    if (!Reader.String(Key) || !Reader.Expect(':'))
      return false;
    if (Key == "module")
    {
      std::string Module;
      if (!Reader.String(Module))
        return false;
      ModuleSeen = Module == "ajaxmessages";
    }
    else if (Key == "action")
    {
      if (!Reader.String(Action))
        return false;
    }
    else if (Key == "instance")
    {
      Request.Instances.clear();
      if (!Reader.Expect('['))
        return false;
      if (!Reader.Expect(']'))
      {
        do
        {
          std::string Name;
          if (!Reader.String(Name) || !ValidInstanceName(Name) ||
              Request.Instances.size() >= AjaxWebsocketMaxInstances)
            return false;
          Request.Instances.push_back(std::move(Name));
        } while (Reader.Expect(','));
        if (!Reader.Expect(']'))
          return false;
      }
    }
    else if (!Reader.Skip(1))
      return false;
  } while (Reader.Expect(','));
  // Text after the closing brace refuses the whole message.
  if (!Reader.Expect('}') || !Reader.AtEnd() || !ModuleSeen)
    return false;
  if (Action == "attachinstance")
    Request.Action = waAttachInstance;
  else if (Action == "destroyinstance")
    Request.Action = waDestroyInstance;
  // Relies on the caller having reset Action to waNone; an unknown or absent action leaves it so.
  return Request.Action != waNone;
}

} // namespace

bool ParseAjaxWebsocketRequest(std::string_view Text, TAjaxWebsocketRequest& Request)
{
  Request = {};
  TJSONReader Reader(Text);
  if (ParseObject(Reader, Request))
    return true;
  // Names may have been collected before the failure, so they are dropped here.
  Request = {};
  return false;
}

} // namespace corvalin
