#include "cli/dispatch.h"

#include <cstring>

#include "commands/commands.h"

namespace tarvik {
namespace {

struct Command {
  const char* word;
  void (*run)(RunState&);
};

// Searched in this order; words match whole and case-sensitively.
constexpr Command kCommands[] = {
    {"check", runCheck},
    {"list", runList},
    {"call", runCall},
};

}  // namespace

void dispatchCommand(RunState& state) {
  const char* word = state.argv[state.cursor];
  for (const Command& command : kCommands) {
    if (std::strcmp(word, command.word) == 0) {
      command.run(state);
      return;
    }
  }
  reportUsageError(state, {"Unknown command ", word});
}

}  // namespace tarvik
