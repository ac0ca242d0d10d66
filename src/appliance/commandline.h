// The daemon's command line. Only three switches mean anything ("?", "HELP"
// and "DEBUG"); a switch is introduced by "-" or "/" and matched without
// regard to letter case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// The program's arguments, the program name first. Set once by main before
// the application server exists (tests set their own); until then the
// arguments are those of /proc/self/cmdline.
void SetCommandLine(std::vector<std::string> Arguments);
void SetCommandLine(int Argc, const char* const* Argv);
std::vector<std::string> CommandLine();

// True when an argument after the program name is "-" or "/" followed by
// Switch, letters compared case-insensitively.
bool FindCmdLineSwitch(std::string_view Switch);
bool FindCmdLineSwitch(const std::vector<std::string>& Arguments, std::string_view Switch);

} // namespace corvalin
