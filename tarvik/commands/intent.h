#pragma once

#include "cli/run_state.h"

namespace tarvik {

// Reads the key=value arguments after the word "intent" (the cursor is on it) and appends the
// intent record to `request`: action, data, type, launch flags, component, then int32 0 and
// int32 -1. Stops at an argument with no key (empty, or only '='), leaving the cursor on it.
void encodeIntent(Parcel& request, RunState& state);

}  // namespace tarvik
