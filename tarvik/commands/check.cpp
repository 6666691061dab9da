#include "commands/commands.h"

namespace tarvik {

void runCheck(RunState& state) {
  ++state.cursor;
  if (state.cursor >= state.argc) {
    reportUsageError(state, {"No service specified for check"});
    return;
  }
  // Only the manager is asked; the service itself is not contacted.
  const char* name = state.argv[state.cursor];
  sp<IBinder> service = state.serviceManager->lookupService(String16(name));
  aout << "Service " << name << (service ? ": found" : ": not found") << "\n";
}

}  // namespace tarvik
