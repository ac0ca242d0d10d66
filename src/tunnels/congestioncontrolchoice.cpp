/*
 * Picks a congestion control name and remembers the pick. ChooseCongestionControl is a pure choice
 * over texts; Choose feeds it the two reader results, fetched on the first call, and keeps each
 * answer in FChosen under the lock, so a repeated name costs one map lookup. An unreadable list
 * passes the wanted name through.
 */
#include "tunnels/congestioncontrolchoice.h"

#include "foundation/log.h"

#include <fstream>
#include <sstream>

namespace corvalin
{

namespace
{

// Compares whole words, so "bic" is not found in "cubic reno". Two blanks in a row give an empty
// word, which is harmless because the caller skips empty names.
bool Offers(std::string_view Available, std::string_view Name)
{
  size_t Start = 0;
  while (Start < Available.size())
  {
    const size_t End = std::min(Available.find_first_of(" \t\n", Start), Available.size());
    if (Available.substr(Start, End - Start) == Name)
      return true;
    Start = End + 1;
  }
  return false;
}

std::string ReadKernelFile(const char* Path)
{
  std::ifstream File(Path);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

// Offers compares whole words, so a default read as "cubic\n" would match nothing with its line
// end left on.
std::string Trimmed(std::string Text)
{
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' '))
    Text.pop_back();
  return Text;
}

} // namespace

std::string ChooseCongestionControl(std::string_view Wanted, std::string_view Available,
                                    std::string_view Default)
{
  if (Available.find_first_not_of(" \t\n") == std::string_view::npos)
    return std::string(Wanted);
  // Wanted "bbr" with the list "reno cubic" and default "reno" gives "reno": the default goes
  // before cubic.
  for (std::string_view Name : {Wanted, Default, std::string_view("cubic"), std::string_view("reno")})
    if (!Name.empty() && Offers(Available, Name))
      return std::string(Name);
  return std::string(Wanted);
}

std::string TCongestionControlChooser::Choose(const std::string& Wanted)
{
  TLockGuard Guard(FLock);
  if (auto Known = FChosen.find(Wanted); Known != FChosen.end())
    return Known->second;
  if (!FAvailable)
  {
    // Set even when the text is empty, so a failed read is not tried again.
    FAvailable = Trimmed(FReader());
    if (FDefaultReader)
      FDefault = Trimmed(FDefaultReader());
  }
  const std::string Chosen = ChooseCongestionControl(Wanted, *FAvailable, FDefault);
  if (Chosen != Wanted)
    Log(lsNotice, "TCP congestion control " + Wanted + " is not available in this kernel (available: " +
                      *FAvailable + "); channels asking for it use " + Chosen);
  FChosen.emplace(Wanted, Chosen);
  return Chosen;
}

TCongestionControlChooser& ProcessCongestionControls()
{
  static TCongestionControlChooser Chooser(
      [] { return ReadKernelFile("/proc/sys/net/ipv4/tcp_available_congestion_control"); },
      [] { return ReadKernelFile("/proc/sys/net/ipv4/tcp_congestion_control"); });
  return Chooser;
}

} // namespace corvalin
