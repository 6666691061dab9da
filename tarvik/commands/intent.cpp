#include "commands/intent.h"

#include <optional>
#include <string>
#include <string_view>

#include "commands/call_arguments.h"
#include "commands/number.h"

namespace tarvik {
namespace {

// The next token of `rest` as strtok with the delimiter '=' finds it: runs of '=' separate
// tokens and never belong to one. None when only '=' (or nothing) is left.
std::optional<std::string_view> nextToken(std::string_view& rest) {
  const size_t start = rest.find_first_not_of('=');
  if (start == std::string_view::npos) {
    rest = {};
    return std::nullopt;
  }
  rest.remove_prefix(start);
  const std::string_view token = rest.substr(0, rest.find('='));
  rest.remove_prefix(token.size());
  return token;
}

// An optional string: the string as a String16, or the absent marker (int32 -1).
status_t writeOptionalString16(Parcel& parcel, const std::optional<std::string>& text) {
  return text ? parcel.writeString16(String16(text->c_str())) : parcel.writeInt32(-1);
}

}  // namespace

void encodeIntent(Parcel& request, RunState& state) {
  ++state.cursor;
  // The fields as the arguments set them, a later argument replacing an earlier one. A key with
  // no value makes its string absent.
  std::optional<std::string> action, data, type, component;
  int32_t launchFlags = 0;
  for (; state.cursor < state.argc; ++state.cursor) {
    std::string_view rest = state.argv[state.cursor];
    const std::optional<std::string_view> key = nextToken(rest);
    if (!key) break;  // empty, or only '=': the end of the intent
    const std::optional<std::string_view> value = nextToken(rest);
    std::optional<std::string>* field = nullptr;
    if (*key == "action") {
      field = &action;
    } else if (*key == "data") {
      field = &data;
    } else if (*key == "type") {
      field = &type;
    } else if (*key == "component") {
      field = &component;
    } else if (*key == "launchFlags") {
      // The number ends at the first character that is not a digit, so reading on from the
      // value into the rest of the argument stops at its '=' as the value itself would.
      launchFlags = value ? parseInt32(value->data()) : 0;  // no value: no flags
    }
    // Every other key, "categories" among them, adds nothing to the record.
    if (field) *field = value ? std::optional<std::string>(*value) : std::nullopt;
  }
  keepBuilding(writeOptionalString16(request, action));
  keepBuilding(writeOptionalString16(request, data));
  keepBuilding(writeOptionalString16(request, type));
  keepBuilding(request.writeInt32(launchFlags));
  keepBuilding(writeOptionalString16(request, component));
  keepBuilding(request.writeInt32(0));
  keepBuilding(request.writeInt32(-1));
}

}  // namespace tarvik
