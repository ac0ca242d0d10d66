/*
 * Checks the text escapers and the byte replacer with tables of inputs and exact results, and with
 * a string of all 256 byte values. The tables go through one helper that takes the escaper as a
 * function pointer; the full byte string shows that nothing outside an escaper's own set changes.
 * UnescapeHTML is also run on the output of EscapeXML, which ties the two together: a change to
 * one set of entities must keep that round trip whole.
 */
#include "foundation/charreplacer.h"
#include "foundation/escaping.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using TEscaper = std::string (*)(std::string_view);

// Both sides are std::string, not char pointers, so a case can hold a zero byte when it is built
// with an explicit length.
struct TEscapeCase
{
  std::string Text;
  std::string Expected;
};

void ExpectCases(TEscaper Escape, const std::vector<TEscapeCase>& Cases)
{
  for (const TEscapeCase& C : Cases)
    EXPECT_EQ(Escape(C.Text), C.Expected) << "input: " << C.Text;
}

// One byte of each value in rising order, so the index of a byte equals its value; the tests that
// look up results by position rely on this.
std::string AllBytes()
{
  std::string Bytes;
  for (int Ch = 0; Ch < 256; ++Ch)
    Bytes += static_cast<char>(Ch);
  return Bytes;
}

TEST(Escaping, XMLAndHTMLEscapeTheFourMarkupCharacters)
{
  // Text that is already escaped is escaped again (&lt; becomes &amp;lt;), because the escaper
  // cannot know where its input came from. The apostrophe stays as it is, and a zero byte does not
  // end the text.
  const std::vector<TEscapeCase> Cases = {
      {"a<b & c", "a&lt;b &amp; c"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it's"},
      {"", ""},
      {"<script>alert('x')</script>", "&lt;script&gt;alert('x')&lt;/script&gt;"},
      {"&lt;", "&amp;lt;"},
      {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"\xC3\xA4\xE2\x82\xAC<", "\xC3\xA4\xE2\x82\xAC&lt;"},
      {std::string("a\0<", 3), std::string("a\0&lt;", 6)},
      {"]]>", "]]&gt;"},
  };
  ExpectCases(EscapeXML, Cases);
  ExpectCases(EscapeHTML, Cases);
}

TEST(Escaping, XMLLeavesEveryOtherByteAlone)
{
  const std::string Escaped = EscapeXML(AllBytes());
  // The expected text is built here by a switch of its own, so a fifth replaced byte or a lost one
  // shows up as a difference.
  std::string Expected;
  for (int Ch = 0; Ch < 256; ++Ch)
  {
    switch (Ch)
    {
    case '&':
      Expected += "&amp;";
      break;
    case '<':
      Expected += "&lt;";
      break;
    case '>':
      Expected += "&gt;";
      break;
    case '"':
      Expected += "&quot;";
      break;
    default:
      Expected += static_cast<char>(Ch);
    }
  }
  EXPECT_EQ(Escaped, Expected);
}

TEST(Escaping, JavaScriptEscapesQuotesSlashesAndLineBreaks)
{
  // The backslash put into </script> keeps an HTML parser from ending the script block there,
  // while the JavaScript string keeps its value. A backslash followed by a quote turns into four
  // characters, since each of the two is escaped once and the added backslashes are not escaped
  // again. Tab, other control bytes and UTF-8 bytes pass unchanged.
  ExpectCases(EscapeJavaScript, {
                                    {"line\r\n", "line\\r\\n"},
                                    {"tab\there", "tab\there"},
                                    {"a\\b", "a\\\\b"},
                                    {"</script><script>", "<\\/script><script>"},
                                    {"\"';", "\\\"\\';"},
                                    {"\x0b\x0c\x1b", "\x0b\x0c\x1b"},
                                    {std::string("\0", 1), std::string("\0", 1)},
                                    {"\\\"", "\\\\\\\""},
                                    {"\xE2\x80\xA8", "\xE2\x80\xA8"},
                                    {"", ""},
                                });
}

TEST(Escaping, SanitizeNameReplacesExactlyTheUnsafeBytes)
{
  // Each replaced byte gives its own underscore, so colon and space in a row give two and the
  // length never changes. The literals with \xBC are split because the letters b and e after it
  // would be read as further hex digits.
  ExpectCases(SanitizeName, {
                                {"my file: 1/2.txt", "my_file__1_2.txt"},
                                {"../../etc/passwd", ".._.._etc_passwd"},
                                {"a-b.c_d", "a-b.c_d"},
                                {"x\r\ny\tz", "x__y_z"},
                                {"\xC3\xBC"
                                 "ber.bin",
                                 "\xC3\xBC"
                                 "ber.bin"},
                                {"", ""},
                            });
  const std::string Unsafe = "\"#$%&'*+,/:;<>?@";
  const std::string Sanitized = SanitizeName(AllBytes());
  ASSERT_EQ(Sanitized.size(), 256u);
  for (int Ch = 0; Ch < 256; ++Ch)
  {
    // Control bytes and the space are covered by the comparison, the punctuation by the list;
    // delete and all bytes from 128 up are kept.
    const bool Replaced = Ch <= 32 || Unsafe.find(static_cast<char>(Ch)) != std::string::npos;
    EXPECT_EQ(Sanitized[Ch], Replaced ? '_' : static_cast<char>(Ch)) << "byte " << Ch;
  }
}

TEST(Escaping, UnescapeHTMLIgnoresCaseAndLeavesEscapedEntitiesAsEntities)
{
  // An entity is decoded once and its result is not looked at again: &amp;quot; gives &quot; and
  // not a quote. Numeric entities, &apos; and an entity without its semicolon stay as they are.
  ExpectCases(UnescapeHTML, {
                                {"&AMP;", "&"},
                                {"&amp;quot;", "&quot;"},
                                {"&amp;lt;", "&lt;"},
                                {"&Lt;&GT;&qUoT;", "<>\""},
                                {"a&lt;b &amp; c", "a<b & c"},
                                {"&apos;&#60;&amp", "&apos;&#60;&amp"},
                                {"&&&;", "&&&;"},
                                {"", ""},
                            });
  // The second input consists of entities itself, so decoding twice would turn it into bare markup
  // characters and break the round trip.
  for (const std::string& Hostile :
       {std::string("<a href=\"x\">&amp;</a>"), std::string("&lt;&gt;&quot;&amp;"), AllBytes()})
    EXPECT_EQ(UnescapeHTML(EscapeXML(Hostile)), Hostile);
}

TEST(Escaping, BytesToHexWritesTwoUpperCaseDigitsPerByte)
{
  const unsigned char Bytes[] = {0, 15, 171};
  EXPECT_EQ(BytesToHex(Bytes, 3), "000FAB");
  EXPECT_EQ(BytesToHex(Bytes, 0), "");
  // A negative length is treated like zero.
  EXPECT_EQ(BytesToHex(Bytes, -1), "");
  const std::string Hex = BytesToHex(AllBytes().data(), 256);
  ASSERT_EQ(Hex.size(), 512u);
  EXPECT_EQ(Hex.substr(0, 8), "00010203");
  // Byte 252 starts at digit 504, so this is the end of the string.
  EXPECT_EQ(Hex.substr(504), "FCFDFEFF");
}

TEST(CharReplacer, EmptyReplacementCopiesTheByte)
{
  TCharReplacer Replacer;
  EXPECT_EQ(Replacer.Replace("unchanged"), "unchanged");
  Replacer.SetReplacement('a', "A");
  Replacer.SetReplacement('b', "");
  // An empty replacement does not delete: b has one and still comes through, so this class cannot
  // be used to drop bytes.
  EXPECT_EQ(Replacer.Replace("abc"), "Abc");
  EXPECT_EQ(Replacer.Replace(""), "");
}

TEST(CharReplacer, ReplacementsLongerThanASlot)
{
  TCharReplacer Replacer;
  Replacer.SetReplacement('-', "<a long replacement>");
  Replacer.SetReplacement('x', "12345678");
  Replacer.SetReplacement('y', "123456789");
  EXPECT_EQ(Replacer.Replace("a-x-y"), "a<a long replacement>12345678<a long replacement>123456789");
  // Worst case: every byte takes the longest replacement.
  EXPECT_EQ(Replacer.Replace("--").size(), 40u);
}

TEST(CharReplacer, ReplaceBufferClearsResultForEmptyInput)
{
  TCharReplacer Replacer;
  std::string Result = "stale";
  // The given length decides, not the terminating zero, and the old content of the result must go
  // even when there is nothing to copy.
  Replacer.ReplaceBuffer("abc", 0, Result);
  EXPECT_TRUE(Result.empty());
  Replacer.ReplaceBuffer("abc", 2, Result);
  EXPECT_EQ(Result, "ab");
}

} // namespace
} // namespace corvalin
