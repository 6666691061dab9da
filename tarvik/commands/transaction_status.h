#pragma once

#include "platform/ipc.h"

namespace tarvik {

// The name that the status table of docs/protocol.md gives `status`, or null for a value the
// table does not list. The platform's statusName knows more values than the protocol documents
// and calls the rest "UNKNOWN_STATUS"; a person reading the tool's message should only meet
// names that the documentation explains.
const char* documentedStatusName(status_t status);

}  // namespace tarvik
