/*
 * Checks that QuoteShellArgument turns a text into a word which a real shell reads back as that
 * same single argument. RunShell forks a shell for one command line and returns its exit status
 * and output; the read-back tests let the shell's printf echo the quoted texts and compare the
 * bytes. They run in a temporary folder holding files that a glob could match, and a file named
 * pwned turning up there shows that part of a text was executed. The other two tests compare the
 * quoted form itself, without a shell.
 */
#include "foundation/shellquote.h"

#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace corvalin
{

namespace
{

// Runs Shell -c Command in Folder; the exit status and everything written to
// standard output.
struct TShellResult
{
  // Stays -1 when the pipe or the fork fails or a signal ends the shell, which no real exit status
  // (0 to 255) can equal.
  int Status = -1;
  std::string Output;
};

TShellResult RunShell(const char* Shell, const std::string& Command, const std::filesystem::path& Folder)
{
  TShellResult Result;
  int Pipe[2];
  if (pipe(Pipe) != 0)
    return Result;
  const pid_t Child = fork();
  if (Child == 0)
  {
    dup2(Pipe[1], STDOUT_FILENO);
    close(Pipe[0]);
    close(Pipe[1]);
    // The child leaves through _exit, so it neither runs the test process's exit handlers nor
    // flushes its copied output buffers.
    if (chdir(Folder.c_str()) != 0)
      _exit(126);
    execl(Shell, Shell, "-c", Command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent has to drop its own write end first: read reports the end only once no write end is
  // open, so the loop below would otherwise never finish.
  close(Pipe[1]);
  char Buffer[4096];
  ssize_t Count;
  // Drain the pipe before waiting. A child with more output than the pipe holds blocks in write,
  // and a waitpid placed first would then never return.
  while ((Count = read(Pipe[0], Buffer, sizeof Buffer)) > 0)
    Result.Output.append(Buffer, static_cast<size_t>(Count));
  close(Pipe[0]);
  int Status = 0;
  // The test for Child > 0 matters after a failed fork: waitpid(-1) would wait for any child of
  // the process.
  if (Child > 0 && waitpid(Child, &Status, 0) == Child && WIFEXITED(Status))
    Result.Status = WEXITSTATUS(Status);
  return Result;
}

std::vector<std::string> HostileTexts()
{
  std::vector<std::string> Texts = {
      "",
      "plain",
      "two words",
      "a\"b$c",
      "*.txt",
      "*",
      "?",
      "[a]*",
      "~",
      "~root",
      "$HOME",
      "${HOME}",
      "$(touch pwned)",
      "`touch pwned`",
      "$((6*7))",
      "$'x'",
      "$@ $* $# $? $$ $! $0 $1",
      "\"$@\"",
      "'",
      "'; touch pwned; '",
      "\"; touch pwned; \"",
      "\\",
      "abc\\",
      "\\\"",
      "\\$HOME",
      "\\\n",
      "a\nb\n",
      "\n",
      "; touch pwned",
      "&& touch pwned",
      "| touch pwned",
      "> pwned",
      "a b\tc  d",
      "-n",
      "-e \\n",
      "--",
      "!",
      "!!",
      "#comment",
      "@",
      "user@host",
      "\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC",
      "\x81\x82\x83\x84\x86\x87\x88",
      "\xFF\xFE",
  };
  std::string All;
  // Starts at 1 because an argument cannot contain a NUL.
  for (int Byte = 1; Byte < 256; ++Byte)
  {
    Texts.push_back(std::string(1, static_cast<char>(Byte)));
    All += static_cast<char>(Byte);
  }
  Texts.push_back(All);
  return Texts;
}

// Every byte once more between other characters, and next to the characters
// that step out of the quotes.
std::vector<std::string> MixedTexts()
{
  std::vector<std::string> Texts;
  for (int Byte = 1; Byte < 256; ++Byte)
  {
    const std::string Ch(1, static_cast<char>(Byte));
    Texts.push_back("x" + Ch + "y");
    Texts.push_back("*" + Ch + "@");
    // The first backslash stands right before the byte and the last one ends the text, where it
    // would escape the closing quote if it were left bare. For the byte $ the three texts are x$y,
    // *$@ and \$\.
    Texts.push_back("\\" + Ch + "\\");
  }
  return Texts;
}

// Several texts through one shell: printf writes each argument followed by a
// NUL, which no argument can contain.
void ExpectBatchReadBack(const char* Shell, const std::vector<std::string>& Texts,
                         const std::filesystem::path& Folder)
{
  // The shell's printf repeats its format until the arguments run out, so the texts a and b come
  // back as a, NUL, b, NUL. A text split in two would add a NUL and show up as a difference.
  std::string Command = "printf '%s\\0'";
  std::string Expected;
  for (const std::string& Text : Texts)
  {
    Command += " " + QuoteShellArgument(Text);
    Expected += Text + '\0';
  }
  const TShellResult Result = RunShell(Shell, Command, Folder);
  EXPECT_EQ(Result.Status, 0) << Shell;
  if (Result.Output == Expected)
    return;
  // Reached only on a mismatch: cut the output at the NULs to name the first text that differs.
  // ASSERT_EQ leaves the function there, so FAIL runs only if every text compared equal.
  size_t Start = 0;
  for (const std::string& Text : Texts)
  {
    const size_t End = Result.Output.find('\0', Start);
    const std::string Got = Result.Output.substr(Start, End == std::string::npos ? End : End - Start);
    ASSERT_EQ(Got, Text) << Shell << " " << ::testing::PrintToString(Text);
    Start = End + 1;
  }
  FAIL() << Shell << ": extra output " << ::testing::PrintToString(Result.Output.substr(Start));
}

std::vector<const char*> Shells()
{
  std::vector<const char*> Found = {"/bin/sh"};
  if (access("/bin/bash", X_OK) == 0)
    Found.push_back("/bin/bash");
  return Found;
}

} // namespace

TEST(QuoteShellArgument, Examples)
{
  EXPECT_EQ(QuoteShellArgument("a\"b$c"), "\"a\\\"b\\$c\"");
  // The star is escaped outside the quotes, so the quote opened at the start closes at once and a
  // new one opens for the rest.
  EXPECT_EQ(QuoteShellArgument("*.txt"), "\"\"\\*\".txt\"");
  EXPECT_EQ(QuoteShellArgument("a@b"), "\"a\"\\@\"b\"");
  EXPECT_EQ(QuoteShellArgument("\\`"), "\"\\\\\\`\"");
  EXPECT_EQ(QuoteShellArgument(""), "\"\"");
}

TEST(QuoteShellArgument, ShellReadsBackTheLiteralText)
{
  TTempFolder Dir;
  // Files a glob or a substitution could reach.
  for (const char* Name : {"a.txt", "b.txt", "a"})
    std::ofstream(Dir.Path() / Name) << "x";

  for (const std::string& Text : HostileTexts())
  {
    // One shell for each text, so a failure belongs to that text alone. The format has no newline,
    // so the output must equal the text exactly.
    const TShellResult Result = RunShell("/bin/sh", "printf %s " + QuoteShellArgument(Text), Dir.Path());
    EXPECT_EQ(Result.Status, 0) << ::testing::PrintToString(Text);
    EXPECT_EQ(Result.Output, Text) << ::testing::PrintToString(Text);
  }
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "pwned"));
}

TEST(QuoteShellArgument, EachQuotedTextStaysOneArgumentInEveryShell)
{
  TTempFolder Dir;
  for (const char* Name : {"a.txt", "b.txt", "a"})
    std::ofstream(Dir.Path() / Name) << "x";
  std::vector<std::string> Texts = HostileTexts();
  const std::vector<std::string> Mixed = MixedTexts();
  Texts.insert(Texts.end(), Mixed.begin(), Mixed.end());
  for (const char* Shell : Shells())
  {
    ExpectBatchReadBack(Shell, Texts, Dir.Path());
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "pwned")) << Shell;
  }
}

// The explicit lengths are needed: without them std::string would itself stop at the NUL, and the
// quoting would never see the bytes behind it.
TEST(QuoteShellArgument, TextEndsAtNulByte)
{
  // execve cannot pass a NUL, and a cut-off command line must never leave a
  // quote open for the rest of the line to fill.
  EXPECT_EQ(QuoteShellArgument(std::string("ab\0\"; touch pwned", 17)), "\"ab\"");
  EXPECT_EQ(QuoteShellArgument(std::string("\0x", 2)), "\"\"");
}

} // namespace corvalin
