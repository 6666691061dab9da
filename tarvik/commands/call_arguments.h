#pragma once

#include "cli/run_state.h"

namespace tarvik {

// Takes the status of a write to the request being built. A command line is far below a parcel's
// limit, so only a failed allocation can fail a write; the tool then goes on as with any other
// item, and the request lacks that one.
inline void keepBuilding(status_t written) {
  discard(written, "only a failed allocation fails a write, and the request goes on without it");
}

// Appends the call arguments from the cursor on to `request`: i32, s16, null and intent. False
// after an argument error, which has been reported (error line, status 10, usage text); the
// arguments after the faulty one are not read.
bool encodeCallArguments(Parcel& request, RunState& state);

}  // namespace tarvik
