/*
 * Converts text for XML, HTML, JavaScript strings, names and hexadecimal output by replacing
 * single characters through lookup tables. Each table is a function-local static, built on first
 * use and then shared read-only by later calls. UnescapeHTML goes the other way with successive
 * string replacements, whose order matters.
 */
#include "foundation/escaping.h"

#include "foundation/charreplacer.h"
#include "foundation/stringreplace.h"

namespace corvalin
{

namespace
{

// The apostrophe is not replaced, so attribute values have to stand in double quotes.
TCharReplacer MakeMarkupTable()
{
  TCharReplacer Table;
  Table.SetReplacement('&', "&amp;");
  Table.SetReplacement('>', "&gt;");
  Table.SetReplacement('<', "&lt;");
  Table.SetReplacement('"', "&quot;");
  return Table;
}

const TCharReplacer& XMLTable()
{
  static const TCharReplacer Table = MakeMarkupTable();
  return Table;
}

const TCharReplacer& HTMLTable()
{
  static const TCharReplacer Table = MakeMarkupTable();
  return Table;
}

const TCharReplacer& JavaScriptTable()
{
  static const TCharReplacer Table = []
  {
    TCharReplacer T;
    T.SetReplacement('\\', "\\\\");
    // Keeps "</script>" in a string from ending the script element around it.
    T.SetReplacement('/', "\\/");
    T.SetReplacement('"', "\\\"");
    T.SetReplacement('\'', "\\'");
    T.SetReplacement('\r', "\\r");
    T.SetReplacement('\n', "\\n");
    return T;
  }();
  return Table;
}

const TCharReplacer& UnsafeNameTable()
{
  static const TCharReplacer Table = []
  {
    TCharReplacer T;
    // Control characters and the space, code 32.
    for (unsigned Ch = 0; Ch <= 32; ++Ch)
      T.SetReplacement(static_cast<unsigned char>(Ch), "_");
    for (const char Ch : std::string_view("\"#$%&'*+,/:;<>?@"))
      T.SetReplacement(static_cast<unsigned char>(Ch), "_");
    return T;
  }();
  return Table;
}

const TCharReplacer& HexTable()
{
  static const TCharReplacer Table = []
  {
    static constexpr char Digits[] = "0123456789ABCDEF";
    TCharReplacer T;
    for (unsigned Ch = 0; Ch < 256; ++Ch)
    {
      // The high half of the byte comes first: 0xAF gives "AF". Pair has no terminating null,
      // hence the explicit length.
      const char Pair[2] = {Digits[Ch >> 4], Digits[Ch & 15]};
      T.SetReplacement(static_cast<unsigned char>(Ch), std::string_view(Pair, 2));
    }
    return T;
  }();
  return Table;
}

} // namespace

std::string EscapeXML(std::string_view Text)
{
  return XMLTable().Replace(Text);
}

std::string EscapeHTML(std::string_view Text)
{
  return HTMLTable().Replace(Text);
}

void AppendEscapedHTML(std::string& Result, std::string_view Text)
{
  HTMLTable().AppendBuffer(Text.data(), static_cast<int64_t>(Text.size()), Result);
}

std::string EscapeJavaScript(std::string_view Text)
{
  return JavaScriptTable().Replace(Text);
}

// Each unsafe character becomes one underscore, so "a b/c" gives "a_b_c"; different names can end
// up the same.
std::string SanitizeName(std::string_view Text)
{
  return UnsafeNameTable().Replace(Text);
}

std::string UnescapeHTML(std::string_view Text)
{
  constexpr TReplaceFlags Flags = rfReplaceAll | rfIgnoreCase;
  std::string Result = ReplaceString(Text, "&gt;", ">", Flags);
  Result = ReplaceString(Result, "&lt;", "<", Flags);
  Result = ReplaceString(Result, "&quot;", "\"", Flags);
  // The ampersand comes last, so that text is decoded just once: "&amp;lt;" becomes "&lt;" and not
  // "<".
  return ReplaceString(Result, "&amp;", "&", Flags);
}

std::string BytesToHex(const void* Buffer, int64_t Length)
{
  std::string Result;
  HexTable().ReplaceBuffer(Buffer, Length, Result);
  return Result;
}

} // namespace corvalin
