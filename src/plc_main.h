// Internal helpers of the runtime core shared with the other modules:
// lock-free access to the data the PLC thread publishes every cycle. The
// rules live with the other rules for shared data in cell_access.h.
#pragma once

#include "cell_access.h"
