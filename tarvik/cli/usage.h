/*
 * Declares the writer of the usage text that main prints last.
 */
#pragma once

#include "platform/ipc.h"

namespace tarvik {

void writeUsage(TextOutput& out);

}  // namespace tarvik
