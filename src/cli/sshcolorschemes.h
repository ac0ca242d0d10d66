// The colour schemes of the SSH command line: which ANSI sequences its
// replies and prompt carry. csDefault is csBright; csPlain carries none.
#pragma once

#include "appliance/sshclicolorscheme.h"
#include "cli/cliconfig.h"

namespace corvalin
{

// The fifteen presentation strings of Scheme; an unknown value leaves
// Colors as they were.
void ApplySSHColorScheme(TSSHCLIColorSchemes Scheme, TCLIColors& Colors);

} // namespace corvalin
