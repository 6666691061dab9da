#include "commands/intent.h"

#include <cstring>
#include <string>

#include "commands/number.h"

namespace tarvik {

void writeOptionalString16(Parcel& parcel, const char* text) {
  if (text) {
    parcel.writeString16(String16(text));
  } else {
    parcel.writeInt32(-1);
  }
}

void encodeIntent(Parcel& request, RunState& state) {
  ++state.cursor;
  // The tokens point into `arguments`, copies of the arguments read, so the command line itself
  // is never cut up and a value outlives the loop that found it.
  std::string arguments[5];  // the argument that last set each field
  const char* action = nullptr;
  const char* data = nullptr;
  const char* type = nullptr;
  const char* component = nullptr;
  int32_t launchFlags = 0;

  for (; state.cursor < state.argc; ++state.cursor) {
    std::string copy = state.argv[state.cursor];
    char* rest = nullptr;
    const char* key = strtok_r(copy.data(), "=", &rest);
    if (!key) break;  // empty, or only '=': the end of the intent
    const char* value = strtok_r(nullptr, "=", &rest);
    const char** field = nullptr;
    int slot = 0;
    if (std::strcmp(key, "action") == 0) {
      field = &action, slot = 0;
    } else if (std::strcmp(key, "data") == 0) {
      field = &data, slot = 1;
    } else if (std::strcmp(key, "type") == 0) {
      field = &type, slot = 2;
    } else if (std::strcmp(key, "launchFlags") == 0) {
      launchFlags = value ? parseInt32(value) : 0;  // no value: no flags
    } else if (std::strcmp(key, "component") == 0) {
      field = &component, slot = 4;
    }
    // Every other key, "categories" among them, adds nothing to the record.
    if (field) {
      const size_t offset = value ? static_cast<size_t>(value - copy.data()) : 0;
      arguments[slot] = std::move(copy);
      *field = value ? arguments[slot].c_str() + offset : nullptr;
    }
  }

  writeOptionalString16(request, action);
  writeOptionalString16(request, data);
  writeOptionalString16(request, type);
  request.writeInt32(launchFlags);
  writeOptionalString16(request, component);
  request.writeInt32(0);
  request.writeInt32(-1);
}

}  // namespace tarvik
