// The command handlers. Each is entered with the cursor on its command word, writes its own
// output and messages, and reports misuse through the run state; none writes the usage text.
#pragma once

#include "cli/run_state.h"

namespace tarvik {

void runCheck(RunState& state);  // tarvik check SERVICE
void runList(RunState& state);   // tarvik list
void runCall(RunState& state);   // tarvik call SERVICE CODE [ARG...]

}  // namespace tarvik
