#include "cli/options.h"

#include <unistd.h>

namespace tarvik {

void scanOptions(RunState& state) {
  // A leading '+' is glibc's documented switch for POSIX behaviour: stop at the first operand
  // instead of permuting the operands of the command out of the way.
  optind = 0;  // a full reset of the scanner, so a second run in one process starts afresh
  while (getopt(state.argc, state.argv, "+h?") >= 0) {
    // 'h', '?' and every unrecognised option (reported as '?') alike ask for the usage text.
    state.showUsage = true;
  }
  state.cursor = optind;
}

}  // namespace tarvik
