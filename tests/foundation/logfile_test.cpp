/*
 * Tests the way of a log message from an entry, through its formatted line, into a file. An entry
 * escapes and cuts its message; the log file keeps lines pending until a count or an interval is
 * reached, appends them and renames the file once it has grown past its limit. The file tests work
 * in a temporary folder with a manual clock, so intervals pass without waiting.
 */
#include "foundation/logentry.h"
#include "foundation/logfile.h"
#include "foundation/textfile.h"
#include "tests/support/manualclock.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace corvalin
{

namespace
{

// The text a file should hold after LogFileTest::Append was called with the same numbers.
std::string Lines(int First, int Count)
{
  std::string Text;
  for (int I = First; I < First + Count; ++I)
    Text += "line " + std::to_string(I) + "\n";
  return Text;
}

mode_t ModeOf(const std::filesystem::path& Path)
{
  // lstat looks at the name itself and does not follow a link. The mask removes the file type and
  // leaves the permission bits.
  struct stat S;
  EXPECT_EQ(::lstat(Path.c_str(), &S), 0);
  return S.st_mode & 07777;
}

class LogFileTest : public ::testing::Test
{
protected:
  void Append(int First, int Count)
  {
    for (int I = First; I < First + Count; ++I)
      File.Append("line " + std::to_string(I));
  }
  std::string Content(const std::string& Suffix = "") const { return FileToString(Name + Suffix); }

  // The order of these members matters: Name is built from Dir, and File is given Clock, so each
  // must exist before the one that uses it.
  TTempFolder Dir;
  std::string Name = (Dir.Path() / "Corvalin_log").string();
  TManualClock Clock;
  TLogFile File{Clock};
};

} // namespace

TEST(LogEntry, MessageIsCutTo255BytesWithoutSplittingACharacter)
{
  struct TCase
  {
    std::string Text;
    size_t Kept;
  };
  // 254 + 3 is 257 and 253 + 3 is 256, both over 255, so the whole character is left out; 252 + 3
  // fits and only the b is lost.
  const std::string Euro = "\xE2\x82\xAC"; // three bytes
  const TCase Cases[] = {
      {"", 0},
      {std::string(255, 'a'), 255},
      {std::string(300, 'a'), 255},
      {std::string(254, 'a') + Euro, 254},       // would end inside the euro sign
      {std::string(253, 'a') + Euro, 253},       // ditto, one byte further in
      {std::string(252, 'a') + Euro + "b", 255}, // fits exactly
  };
  for (const TCase& Case : Cases)
  {
    TLogEntry Entry;
    Entry.SetMessage(Case.Text);
    EXPECT_EQ(Entry.Message(), std::string_view(Case.Text).substr(0, Case.Kept)) << Case.Text.size();
  }
}

TEST(LogEntry, ControlCharactersAreEscapedSoThatAMessageStaysOneLine)
{
  struct TCase
  {
    const char* Name;
    std::string Text;
    std::string Kept;
  };
  const std::string Euro = "\xE2\x82\xAC";
  const std::string Greeting = std::string("Gr\xC3\xBC\xC3\x9F") + "e " + Euro + " \xF0\x9F\x94\x91";
  std::string WrittenLineFeeds;
  // Each line feed becomes two bytes. 127 of them make 254, and another would need 256, so the
  // last byte of the bound stays unused.
  for (int I = 0; I < 127; ++I)
    WrittenLineFeeds += "\\n";
  const TCase Cases[] = {
      {"line feed", "root\nDec  1 09:05:07 [Emergency] forged", "root\\nDec  1 09:05:07 [Emergency] forged"},
      {"carriage return", "a\rb\r\n", "a\\rb\\r\\n"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"ESC sequence", "\x1B[2Jred", "\\x1B[2Jred"},
      {"DEL", "a\x7F", "a\\x7F"},
      {"UTF-8 is kept", Greeting, Greeting},
      {"only controls", std::string("\n\r\0\x1B\x1F", 5), "\\n\\r\\x00\\x1B\\x1F"},
      {"a backslash stays", "C:\\n", "C:\\n"},
      // The 255-byte bound applies to the escaped text; no escape is cut.
      {"line feeds to the bound", std::string(200, '\n'), WrittenLineFeeds},
      {"an escape that does not fit", std::string(253, 'a') + "\x01", std::string(253, 'a')},
      {"an escape that fits exactly", std::string(251, 'a') + "\x01", std::string(251, 'a') + "\\x01"},
      {"a character cut after an escape", std::string(251, 'a') + "\n" + Euro, std::string(251, 'a') + "\\n"},
      {"a character just fitting after an escape", std::string(250, 'a') + "\n" + Euro,
       std::string(250, 'a') + "\\n" + Euro},
  };
  for (const TCase& Case : Cases)
  {
    TLogEntry Entry{};
    Entry.SetMessage(Case.Text);
    EXPECT_EQ(Entry.Message(), Case.Kept) << Case.Name;
    // Whatever the message holds, the formatted entry must have no line break, or one message
    // could pass for several entries in the file.
    EXPECT_EQ(FormatEntry(Entry).find_first_of("\r\n"), std::string::npos) << Case.Name;
  }
}

TEST(LogEntry, LineFormat)
{
  TLogEntry Entry{};
  Entry.TimeStamp = EncodeDateTime(2024, 12, 1, 9, 5, 7, 0);
  Entry.Severity = lsInformational;
  Entry.SetMessage("Init done, System ready for requests.");
  // A day below ten is padded with a space, not a zero. The year does not appear.
  EXPECT_EQ(FormatEntry(Entry), "Dec  1 09:05:07 [Info     ] Init done, System ready for requests.");
  // The 999 milliseconds are dropped, not rounded up to the next second.
  Entry.TimeStamp = EncodeDateTime(2025, 3, 14, 23, 59, 58, 999);
  Entry.Severity = lsEmergency;
  Entry.SetMessage("x");
  EXPECT_EQ(FormatEntry(Entry), "Mar 14 23:59:58 [Emergency] x");

  // The longest line fits the logging thread's buffer whole.
  const std::string Longest(TLogEntry::MaxMessageLength, 'm');
  Entry.SetMessage(Longest);
  // This overload formats into the caller's buffer; MaxLogLineLength has to leave room for the
  // prefix as well as the longest message.
  char Buffer[MaxLogLineLength];
  EXPECT_EQ(FormatEntry(Entry, Buffer), "Mar 14 23:59:58 [Emergency] " + Longest);
  EXPECT_EQ(FormatEntry(Entry), "Mar 14 23:59:58 [Emergency] " + Longest);
}

TEST_F(LogFileTest, FlushesAtTheLineCountOrAfterTheInterval)
{
  File.SetFileName(Name);
  File.SetFlushLineCount(20);
  File.SetFlushInterval(1000);
  Append(0, 19);
  File.FlushIfDue(false);
  EXPECT_FALSE(std::filesystem::exists(Name));
  // 999 of 1000 ms are over, so nothing may be written yet; the next millisecond makes the flush
  // due even with only 19 lines pending.
  Clock.Advance(999);
  File.FlushIfDue(false);
  EXPECT_FALSE(std::filesystem::exists(Name));
  Clock.Advance(1);
  File.FlushIfDue(false);
  EXPECT_EQ(Content(), Lines(0, 19));

  // The 20th pending line writes all twenty at once.
  Append(19, 19);
  EXPECT_EQ(Content(), Lines(0, 19));
  Append(38, 1);
  EXPECT_EQ(Content(), Lines(0, 39));
  EXPECT_EQ(File.PendingLineCount(), 0u);
  EXPECT_EQ(File.LineCount(), 39u);
  // Only the owner may read and write the log.
  EXPECT_EQ(ModeOf(Name), 0600u);
}

TEST_F(LogFileTest, RotatesOnceTheFileHoldsMoreThanTheLimit)
{
  File.SetFileName(Name);
  File.SetFlushLineCount(1);
  File.SetMaxFileLines(5);
  // Five lines reach the limit without passing it, so the file stays. The check is for more than
  // the limit.
  Append(0, 5);
  EXPECT_EQ(Content(), Lines(0, 5));
  EXPECT_FALSE(std::filesystem::exists(Name + ".1"));
  Append(5, 1); // the sixth line is flushed, then the file is renamed
  EXPECT_FALSE(std::filesystem::exists(Name));
  EXPECT_EQ(Content(".1"), Lines(0, 6));
  EXPECT_EQ(File.LineCount(), 0u);
  Append(6, 6); // a new file, then a rotation that replaces the old ".1"
  EXPECT_EQ(Content(".1"), Lines(6, 6));
  Append(12, 1);
  EXPECT_EQ(Content(), Lines(12, 1));
}

TEST_F(LogFileTest, ANewNameCountsTheLinesOfAnExistingFile)
{
  std::ofstream(Name) << "one\ntwo\nthree without line feed";
  File.SetMaxFileLines(4);
  File.SetFlushLineCount(1);
  File.SetFileName(Name);
  // The last line counts although no line feed ends it. One more makes 4, which is still within
  // the limit; the second makes 5 and rotates the file.
  EXPECT_EQ(File.LineCount(), 3u);
  Append(0, 1);
  EXPECT_TRUE(std::filesystem::exists(Name));
  Append(1, 1);
  EXPECT_FALSE(std::filesystem::exists(Name));
  EXPECT_TRUE(std::filesystem::exists(Name + ".1"));

  File.SetFileName((Dir.Path() / "absent").string());
  // A name without a file starts at zero and does not keep the count of the earlier file.
  EXPECT_EQ(File.LineCount(), 0u);
}

TEST_F(LogFileTest, LinesStayPendingWhileTheFileCannotBeWritten)
{
  const std::filesystem::path Missing = Dir.Path() / "later";
  File.SetFileName((Missing / "log").string());
  File.SetFlushLineCount(2);
  File.Append("a");
  // The second line reaches the flush count, and the write fails because the folder is missing.
  // Both lines must survive the exception, so that a later flush can write them in order.
  EXPECT_THROW(File.Append("b"), std::system_error);
  EXPECT_EQ(File.PendingLineCount(), 2u);
  std::filesystem::create_directory(Missing);
  File.FlushIfDue(true);
  EXPECT_EQ(FileToString((Missing / "log").string()), "a\nb\n");
  EXPECT_EQ(File.LineCount(), 2u);
}

TEST_F(LogFileTest, DoesNotFollowALinkPlantedAtItsName)
{
  const std::string Target = (Dir.Path() / "victim").string();
  std::ofstream(Target) << "keep\n";
  std::filesystem::create_symlink(Target, Name);
  File.SetFileName(Name);
  // One line is only queued here; the file is opened by the Flush below, which has to fail at the
  // link and leave its target unchanged.
  File.Append("x");
  EXPECT_THROW(File.Flush(), std::system_error);
  EXPECT_EQ(FileToString(Target), "keep\n");
}

TEST_F(LogFileTest, SaveCopyFlushesAndReplacesAnOlderCopy)
{
  const std::filesystem::path CopyPath = Dir.Path() / "root" / "sub" / "Corvalin_log";
  File.SetFileName(Name);
  File.SetFlushLineCount(100);
  // Three lines are far below the count of 100, so they are still pending and reach the copy only
  // because SaveCopy flushes first.
  Append(0, 3);
  File.SaveCopy(CopyPath.string()); // creates the missing folders
  EXPECT_EQ(FileToString(CopyPath.string()), Lines(0, 3));
  EXPECT_EQ(ModeOf(CopyPath), 0600u);
  Append(3, 2);
  File.SaveCopy(CopyPath.string());
  EXPECT_EQ(FileToString(CopyPath.string()), Lines(0, 5));
  EXPECT_EQ(Content(), Lines(0, 5));
}

TEST_F(LogFileTest, SaveCopyFailsWithoutALogFileAndKeepsTheOldCopy)
{
  const std::string CopyPath = (Dir.Path() / "copy").string();
  std::ofstream(CopyPath) << "older copy\n";
  // Nothing was appended, so no log file exists. SaveCopy has to fail before it touches the copy
  // already there.
  File.SetFileName(Name);
  EXPECT_THROW(File.SaveCopy(CopyPath), std::system_error);
  EXPECT_EQ(FileToString(CopyPath), "older copy\n");
}

} // namespace corvalin
