// The colour schemes of the SSH command line, as the settings choose them;
// the command line (cli/sshcolorschemes.h) gives each its sequences.
#pragma once

#include "config/enumdescriptor.h"

namespace corvalin
{

CORVALIN_ENUM(TSSHCLIColorSchemes, csDefault, csPlain, csMono, csBright, csDark);

} // namespace corvalin
