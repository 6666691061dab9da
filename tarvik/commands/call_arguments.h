#pragma once

#include "cli/run_state.h"

namespace tarvik {

// Appends the call arguments from the cursor on to `request`: i32, s16, null and intent. False
// after an argument error, which has been reported (error line, status 10, usage text); the
// arguments after the faulty one are not read.
bool encodeCallArguments(Parcel& request, RunState& state);

}  // namespace tarvik
