#pragma once

#include "cli/run_state.h"

namespace tarvik {

// Runs the command named at the cursor, or reports an unknown command word.
void dispatchCommand(RunState& state);

}  // namespace tarvik
