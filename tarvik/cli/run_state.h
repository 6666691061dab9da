// The state of one run of the tool: a plain record that main owns and hands, by reference, to
// the command it runs.
#pragma once

#include <initializer_list>

#include "platform/ipc.h"

namespace tarvik {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsageError = 10;  // misuse: unknown command, missing operand, bad call
// A call that was made and failed: the transaction's status was not 0. The tool has three
// statuses, and this outcome shares the one that already says "the call did not succeed".
inline constexpr int kExitCallFailed = 10;
inline constexpr int kExitNoServiceManager = 20;

struct RunState {
  int argc = 0;
  char** argv = nullptr;
  int cursor = 0;  // the argument under consideration; handlers advance it
  int exitStatus = kExitOk;
  bool showUsage = false;             // main writes the usage text last
  sp<ServiceManager> serviceManager;  // held from the first step of the run to the last
};

// Writes "tarvik: ", the parts of the message and a line end to aerr, in one write: the one shape
// of an error line.
void writeErrorLine(std::initializer_list<const char*> message);

// Reports misuse: the error line, status 10, and the usage text at the end of the run.
void reportUsageError(RunState& state, std::initializer_list<const char*> message);

}  // namespace tarvik
