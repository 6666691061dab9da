#include <cstring>

#include "commands/call_arguments.h"
#include "commands/commands.h"
#include "commands/intent.h"
#include "commands/interface_name.h"
#include "commands/number.h"

namespace tarvik {

bool encodeCallArguments(Parcel& request, RunState& state) {
  while (state.cursor < state.argc) {
    const char* argument = state.argv[state.cursor];
    if (std::strcmp(argument, "i32") == 0) {
      if (++state.cursor >= state.argc) {
        reportUsageError(state, {"no integer supplied for 'i32'"});
        return false;
      }
      request.writeInt32(parseInt32(state.argv[state.cursor++]));
    } else if (std::strcmp(argument, "s16") == 0) {
      if (++state.cursor >= state.argc) {
        reportUsageError(state, {"no string supplied for 's16'"});
        return false;
      }
      request.writeString16(String16(state.argv[state.cursor++]));
    } else if (std::strcmp(argument, "null") == 0) {
      ++state.cursor;
      request.writeStrongBinder(nullptr);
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
  request.writeInterfaceToken(interfaceName);
  // The whole argument list is read and checked before anything is sent: a request with a
  // rejected argument is never sent, so a typo cannot fire a truncated call at a live service.
  if (!encodeCallArguments(request, state)) return;

  service->sendTransaction(code, request, &reply, 0);  // a failed call still prints its reply
  aout << "Result: ";
  reply.print(aout, 0);
  aout << "\n";
}

}  // namespace tarvik
