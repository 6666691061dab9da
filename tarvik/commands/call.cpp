#include <cstring>
#include <string>

#include "commands/call_arguments.h"
#include "commands/commands.h"
#include "commands/intent.h"
#include "commands/interface_name.h"
#include "commands/number.h"

namespace tarvik {
namespace {

// The error line of a transaction whose status is not 0, and the status of a failed run.
void reportFailedTransaction(RunState& state, status_t status) {
  // The result line goes out first, so that on a terminal shared by both streams the error
  // follows the reply it belongs to.
  aout.flush();
  const std::string number = std::to_string(status);
  // Only the names docs/protocol.md explains: a value it does not list is shown bare.
  if (isKnownStatus(status)) {
    writeErrorLine({"Transaction failed with status ", number.c_str(), " (", statusName(status), ")"});
  } else {
    writeErrorLine({"Transaction failed with status ", number.c_str()});
  }
  state.exitStatus = kExitCallFailed;
}

}  // namespace

bool encodeCallArguments(Parcel& request, RunState& state) {
  while (state.cursor < state.argc) {
    const char* argument = state.argv[state.cursor];
    if (std::strcmp(argument, "i32") == 0) {
      if (++state.cursor >= state.argc) {
        reportUsageError(state, {"no integer supplied for 'i32'"});
        return false;
      }
      keepBuilding(request.writeInt32(parseInt32(state.argv[state.cursor++])));
    } else if (std::strcmp(argument, "s16") == 0) {
      if (++state.cursor >= state.argc) {
        reportUsageError(state, {"no string supplied for 's16'"});
        return false;
      }
      keepBuilding(request.writeString16(String16(state.argv[state.cursor++])));
    } else if (std::strcmp(argument, "null") == 0) {
      ++state.cursor;
      keepBuilding(request.writeStrongBinder(nullptr));
    } else if (std::strcmp(argument, "intent") == 0) {
      encodeIntent(request, state);
    } else {
      reportUsageError(state, {"unknown option ", argument});
      return false;
    }
  }
  return true;
}

void runCall(RunState& state) {
  const int first = ++state.cursor;
  if (state.argc - first < 2) {
    reportUsageError(state, {first >= state.argc ? "No service specified for call"
                                                 : "No code specified for call"});
    return;
  }
  const char* serviceName = state.argv[first];
  const char* codeText = state.argv[first + 1];
  state.cursor = first + 2;

  // The service is looked up and asked for its interface before the code is read.
  sp<IBinder> service = state.serviceManager->lookupService(String16(serviceName));
  const String16 interfaceName = fetchInterfaceName(service);
  const uint32_t code = parseNumber32(codeText);
  if (!service || interfaceName.empty()) {
    // Not misuse of the tool's syntax, so no usage text; the status still says the call failed.
    writeErrorLine({"Service ", serviceName, " does not exist"});
    state.exitStatus = kExitUsageError;
    return;
  }

  Parcel request;
  Parcel reply;
  keepBuilding(request.writeInterfaceToken(interfaceName));
  // The whole argument list is read and checked before anything is sent: a request with a
  // rejected argument is never sent, so a typo cannot fire a truncated call at a live service.
  if (!encodeCallArguments(request, state)) return;

  const status_t status = service->sendTransaction(code, request, &reply, 0);
  // The reply is printed whatever the status: a service may explain a failure in its reply.
  aout << "Result: ";
  reply.print(aout);
  aout << "\n";
  if (status != 0) reportFailedTransaction(state, status);
}

}  // namespace tarvik
