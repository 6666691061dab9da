/*
 * Both functions build the whole error line first and write it in one call; reportUsageError also
 * sets status 10 and asks main for the usage text.
 */
#include "cli/run_state.h"

namespace tarvik {

void writeErrorLine(std::initializer_list<const char*> message) {
  String8 line("tarvik: ");
  for (const char* part : message) line.append(part);
  line.append("\n");
  aerr.write(line.c_str(), line.size());
}

void reportUsageError(RunState& state, std::initializer_list<const char*> message) {
  writeErrorLine(message);
  state.exitStatus = kExitUsageError;
  state.showUsage = true;
}

}  // namespace tarvik
