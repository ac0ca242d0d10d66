/*
 * Keeps one process-wide argument list under a lock and answers whether a switch was given. The
 * list is either handed in through SetCommandLine or read from the proc file system on the first
 * CommandLine call, and both switch lookups end in one scan over such a list.
 */
#include "appliance/commandline.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace corvalin
{

namespace
{

std::mutex GLock;
std::optional<std::vector<std::string>> GArguments;

std::vector<std::string> ReadOwnCommandLine()
{
  std::ifstream In("/proc/self/cmdline", std::ios::binary);
  const std::string Raw((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<std::string> Arguments;
  size_t Start = 0;
  while (Start < Raw.size())
  {
    // Each argument ends in a NUL byte, so two in a row yield an empty argument, which is kept. A
    // last argument without its NUL runs to the end of the data.
    size_t End = Raw.find('\0', Start);
    if (End == std::string::npos)
      End = Raw.size();
    Arguments.emplace_back(Raw, Start, End - Start);
    Start = End + 1;
  }
  return Arguments;
}

char AsciiUpper(char C)
{
  return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C;
}

bool SameText(std::string_view A, std::string_view B)
{
  if (A.size() != B.size())
    return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AsciiUpper(A[I]) != AsciiUpper(B[I]))
      return false;
  return true;
}

} // namespace

void SetCommandLine(std::vector<std::string> Arguments)
{
  std::lock_guard Guard(GLock);
  GArguments = std::move(Arguments);
}

void SetCommandLine(int Argc, const char* const* Argv)
{
  std::vector<std::string> Arguments;
  // A null entry becomes an empty string, so later arguments keep their positions.
  for (int I = 0; I < Argc; ++I)
    Arguments.emplace_back(Argv[I] ? Argv[I] : "");
  SetCommandLine(std::move(Arguments));
}

std::vector<std::string> CommandLine()
{
  std::lock_guard Guard(GLock);
  // Reading under the lock makes concurrent first calls agree on one list. An empty list that was
  // set explicitly still counts as set.
  if (!GArguments)
    GArguments = ReadOwnCommandLine();
  return *GArguments;
}

bool FindCmdLineSwitch(const std::vector<std::string>& Arguments, std::string_view Switch)
{
  for (size_t I = 1; I < Arguments.size(); ++I)
  {
    // Just one leading character is stripped: "/debug" matches "DEBUG", "--debug" does not.
    const std::string_view Argument = Arguments[I];
    if (!Argument.empty() && (Argument[0] == '-' || Argument[0] == '/') &&
        SameText(Argument.substr(1), Switch))
      return true;
  }
  return false;
}

bool FindCmdLineSwitch(std::string_view Switch)
{
  return FindCmdLineSwitch(CommandLine(), Switch);
}

} // namespace corvalin
