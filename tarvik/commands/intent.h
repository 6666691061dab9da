#pragma once

#include "cli/run_state.h"

namespace tarvik {

// Writes an optional string: `text` as a String16, or the absent marker (int32 -1) when null.
void writeOptionalString16(Parcel& parcel, const char* text);

// Reads the key=value arguments after the word "intent" (the cursor is on it) and appends the
// intent record to `request`: action, data, type, launch flags, component, then int32 0 and
// int32 -1. Stops at an argument with no key (empty, or only '='), leaving the cursor on it.
void encodeIntent(Parcel& request, RunState& state);

}  // namespace tarvik
