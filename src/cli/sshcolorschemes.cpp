/*
 * Holds a table of escape sequences for the bright, dark and mono schemes and copies the chosen
 * one over the caller's set. The tables are filled by position, so their entries must stay in the
 * order in which TCLIColors takes them.
 */
#include "cli/sshcolorschemes.h"

namespace corvalin
{

namespace
{

// Adjacent literals join: CSI "1m" CSI "32m" is one entry, bold and then green.
#define CSI "\x1b["

const TCLIColors MonoColors{
    CSI "0m", CSI "1m", CSI "0m", CSI "1m", CSI "0m", CSI "1m", CSI "1m", CSI "1m",
    CSI "0m", CSI "0m", CSI "1m", CSI "0m", CSI "0m", CSI "1m", CSI "0m",
};

const TCLIColors BrightColors{
    CSI "1m" CSI "32m", CSI "1m" CSI "34m", CSI "1m" CSI "37m", CSI "1m" CSI "33m", CSI "0m",
    CSI "1m",           CSI "1m" CSI "31m", CSI "1m" CSI "32m", CSI "1m",           CSI "0m",
    CSI "1m" CSI "36m", CSI "36m",          CSI "33m",          CSI "1m",           CSI "0m",
};

const TCLIColors DarkColors{
    CSI "32m", CSI "34m", CSI "0m",  CSI "35m", CSI "0m",  CSI "1m", CSI "31m", CSI "32m",
    CSI "0m",  CSI "0m",  CSI "36m", CSI "0m",  CSI "35m", CSI "1m", CSI "0m",
};

#undef CSI

} // namespace

void ApplySSHColorScheme(TSSHCLIColorSchemes Scheme, TCLIColors& Colors)
{
  switch (Scheme)
  {
  case csDefault:
  case csBright:
    Colors = BrightColors;
    break;
  case csPlain:
    Colors = TCLIColors{};
    break;
  case csMono:
    Colors = MonoColors;
    break;
  case csDark:
    Colors = DarkColors;
    break;
  default:
    break;
  }
}

} // namespace corvalin
