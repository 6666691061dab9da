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
  state.serviceManager = defaultServiceManager();
  std::fflush(stdout);  // nothing of the C library's may come after what the tool writes

  if (!state.serviceManager) {
    // Whatever kept the manager from us (none there, none trusted, or one of other versions),
    // scripts see the same line and status: the detail is ovixctl's and the hosts' to tell.
    writeErrorLine({"Unable to get default service manager!"});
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
