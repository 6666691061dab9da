// tarvik: looks into the platform's service manager and talks to its services by hand.
#include <cstdio>
#include <string>

#include "cli/dispatch.h"
#include "cli/options.h"
#include "cli/run_state.h"
#include "cli/usage.h"

int main(int argc, char** argv) {
  using namespace tarvik;
  RunState state;
  state.argc = argc;
  state.argv = argv;
  status_t status = 0;
  std::string detail;
  state.serviceManager = defaultServiceManager(&status, &detail);
  std::fflush(stdout);  // nothing of the C library's may come after what the tool writes

  if (!state.serviceManager) {
    // A manager that speaks no version of ours is there, and says which it speaks: so do we.
    writeErrorLine({status == kVersionMismatch ? detail.c_str()
                                               : "Unable to get default service manager!"});
    state.exitStatus = kExitNoServiceManager;
  } else {
    scanOptions(state);
    if (state.cursor >= argc) {
      state.showUsage = true;  // no command word: the usage text says what to give
    } else if (!state.showUsage) {
      dispatchCommand(state);
    }
    if (state.showUsage) writeUsage(aout);
  }
  state.serviceManager.clear();
  return state.exitStatus;
}
