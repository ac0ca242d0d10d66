// The rings and the channel performance history live with the routing core's
// channel supervision, which fills them; the bonding engine reads them.
#pragma once

#include "routingcore/movingaveragering.h"
