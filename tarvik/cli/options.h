#pragma once

#include "cli/run_state.h"

namespace tarvik {

// Scans the options before the command word with getopt ("h?"): -h, -? and any unrecognised
// option set showUsage (the scanner reports an unrecognised one itself). Arguments are never
// reordered and nothing after the first operand is looked at. Leaves the cursor on the first
// operand.
void scanOptions(RunState& state);

}  // namespace tarvik
