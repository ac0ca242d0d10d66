// The colour schemes of the SSH command line: which ANSI sequences its
// replies and prompt carry. csDefault is csBright; csPlain carries none.
#pragma once

#include "cli/cliconfig.h"
#include "config/enumdescriptor.h"

namespace corvalin
{

CORVALIN_ENUM(TSSHCLIColorSchemes, csDefault, csPlain, csMono, csBright, csDark);

// The fifteen presentation strings of Scheme; an unknown value leaves
// Colors as they were.
void ApplySSHColorScheme(TSSHCLIColorSchemes Scheme, TCLIColors& Colors);

} // namespace corvalin
