#include "commands/commands.h"
#include "commands/interface_name.h"
#include "commands/narrow.h"

namespace tarvik {

void runList(RunState& state) {
  const Vector<String16> names = state.serviceManager->enumerateServices();
  aout << "Found " << static_cast<unsigned int>(names.size()) << " services:\n";
  for (size_t i = 0; i < names.size(); ++i) {
    const String16 name = names[i];
    sp<IBinder> service = state.serviceManager->lookupService(name);
    // The line is written up to the bracket, and handed on, before the service is asked, so a
    // service that hangs shows which one it is.
    aout << static_cast<unsigned int>(i) << "\t" << narrowString(name) << ": [";
    aout.flush();
    aout << narrowString(fetchInterfaceName(service)) << "]\n";
  }
}

}  // namespace tarvik
