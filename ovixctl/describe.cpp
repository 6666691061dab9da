// describe, and call by method name: a service's description, fetched (or read from a file) and
// checked like anything else another user sends, then used to encode a call and decode its reply.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <ovix/parcel.h>

#include "compatibility.h"
#include "ctl.h"
#include "definitions.h"
#include "json.h"
#include "listener.h"
#include "values.h"

namespace ovixctl {
namespace {

using ovix::kOk;
using ovix::Parcel;
using ovix::status_t;
namespace idl = ovix::idl;

// A description as ovixctl holds it: the definitions and the one interface they describe.
struct Described {
  idl::Definitions definitions;
  // Index of the described interface in definitions.interfaces; described() relies on it being in
  // range.
  size_t interface = 0;
  // For a served description, its fingerprint as 16 hex digits; for one read from --interface,
  // computed from the chosen interface's text.
  std::string fingerprint;

  const idl::Interface& described() const { return definitions.interfaces[interface]; }
};

// The contents of `path` ("-": standard input), at most `most` bytes; none after the error line.
std::optional<std::string> readInput(const std::string& option, const std::string& path,
                                     size_t most, int* failed) {
  // "-" reads standard input, which is never closed afterwards.
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!file) {
    *failed = fail(kMisuse, option + ": " + printable(path) + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  size_t n;
  // Reading stops once more than `most` bytes are held, so a larger input costs at most one buffer
  // beyond the limit and is still caught below.
  while (text.size() <= most && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
  }
  const bool error = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  if (error || text.size() > most) {
    *failed = fail(kMisuse, option + ": " + printable(path) + ": " +
                                (error ? std::string("cannot be read")
                                       : "larger than " + std::to_string(most) + " bytes"));
    return std::nullopt;
  }
  return text;
}

// Definitions from a file the user names, for `option`; none after the error line.
std::optional<idl::Definitions> readDefinitions(const std::string& option, const std::string& path,
                                                int* failed) {
  // Definition files are capped at 16 MiB.
  const auto text = readInput(option, path, 16 * 1024 * 1024, failed);
  if (!text) return std::nullopt;
  std::vector<idl::Diagnostic> diagnostics;
  idl::Definitions definitions = idl::parse(*text, &diagnostics);
  if (!diagnostics.empty()) {
    // Every diagnostic gets its own error line before giving up, and all of them carry the same
    // exit status.
    for (const idl::Diagnostic& diagnostic : diagnostics) {
      *failed = fail(kMisuse, option + ": " + printable(idl::format(path, diagnostic)));
    }
    return std::nullopt;
  }
  return definitions;
}

// The description `binder` serves, checked: bounded, whole, matching its fingerprint, readable as
// definitions of one interface. kSucceeded, or the exit status after the error line.
int fetchDescription(const Run& run, const std::string& name, const std::string& what,
                     const ovix::sp<ovix::IBinder>& binder, Described* out) {
  // With --interface the file stands in for the served description, but the service is still asked
  // which interface it implements.
  if (run.interfaceFile) {
    int failed = kSucceeded;
    auto definitions = readDefinitions("--interface", *run.interfaceFile, &failed);
    if (!definitions) return failed;
    ovix::String16 interface;
    const status_t status = queryInterface(binder, run.deadline, &interface);
    if (status == ovix::kTimedOut) return timedOut(what);
    // The first interface named as the service reports is chosen; a file holding a single
    // interface is used whatever its name.
    for (size_t i = 0; i < definitions->interfaces.size(); ++i) {
      if (definitions->interfaces[i].name == interface.toUtf8() ||
          definitions->interfaces.size() == 1) {
        out->interface = i;
        out->definitions = std::move(*definitions);
        // Nothing was served, so the fingerprint is computed here from the chosen interface's
        // text.
        out->fingerprint = idl::fingerprint(idl::describe(out->definitions, out->described()));
        return kSucceeded;
      }
    }
    // Reached when the file holds several interfaces and none has the reported name.
    return fail(kFailed, what + ": " + printable(*run.interfaceFile) + " has no interface " +
                             printable(interface.toUtf8()));
  }
  if (run.deadline.passed()) return timedOut(what);
  Parcel request, reply;
  status_t status = binder->sendTransactionWithin(ovix::kDescriptionQueryCode, request, &reply, 0,
                                                  run.deadline.limitMs());
  if (status == ovix::kTimedOut) return timedOut(what);
  // A service that does not implement the description query answers with an unknown transaction.
  if (status == ovix::kUnknownTransaction) {
    return fail(kFailed, printable(name) + " serves no description");
  }
  if (status != kOk) {
    return fail(kFailed,
                what + ": the description query failed with status " + describeStatus(status));
  }
  ovix::ParcelReader in(reply);
  int32_t size = 0;
  std::vector<uint8_t> text;
  uint64_t fingerprint = 0;
  const size_t start = in.position();
  // The reply must be an int32 length, the bytes, a uint64 fingerprint and nothing more. The
  // length is checked against kMaxDescriptionSize before the array is read; then the position is
  // rewound so that readByteArray reads that same length prefix with its bytes. Any byte left over
  // makes the reply malformed.
  const bool whole = in.readInt32(&size) == kOk && size >= 0 &&
                     static_cast<size_t>(size) <= ovix::kMaxDescriptionSize &&
                     (in.setPosition(start), in.readByteArray(&text) == kOk) &&
                     in.readUint64(&fingerprint) == kOk && in.available() == 0;
  if (!whole) return fail(kFailed, what + ": the description is malformed");
  const std::string served(text.begin(), text.end());
  char expected[17];
  // The served fingerprint becomes 16 zero-padded lowercase hex digits, for example 0x1f as
  // "000000000000001f", and is compared as text with the fingerprint computed from the bytes.
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(fingerprint));
  if (idl::fingerprint(served) != expected) {
    return fail(kFailed, what + ": the description does not match its fingerprint");
  }
  std::vector<idl::Diagnostic> diagnostics;
  out->definitions = idl::parse(served, &diagnostics);
  if (!diagnostics.empty()) {
    // Only the first diagnostic is reported.
    return fail(kFailed, what + ": the description does not read: " +
                             printable(idl::format("description", diagnostics[0])));
  }
  // The service's interface comes first; after it only those of the objects it passes and
  // returns, at any depth.
  if (out->definitions.interfaces.empty()) {
    return fail(kFailed, what + ": the description holds no interface");
  }
  // `used` holds pointers into out->definitions, so membership below is tested by address; any
  // interface the first one does not reach makes the description fail.
  const std::vector<const idl::Interface*> used =
      idl::usedBy(out->definitions, out->definitions.interfaces[0]).interfaces;
  for (const idl::Interface& interface : out->definitions.interfaces) {
    // Once usedBy lists as many interfaces as the description holds, there is nothing left over to
    // check.
    if (used.size() == out->definitions.interfaces.size()) break;
    if (std::find(used.begin(), used.end(), &interface) == used.end()) {
      return fail(kFailed, what + ": the description holds an interface that " +
                               printable(out->definitions.interfaces[0].name) +
                               " does not use: " + printable(interface.name));
    }
  }
  // A served description always describes its first interface and keeps the fingerprint it was
  // served with.
  out->interface = 0;
  out->fingerprint = expected;
  return kSucceeded;
}

// Looks `name` up and fetches its description: kSucceeded, or the exit status after the error
// line.
int lookUpDescribed(const Run& run, const std::string& name, const std::string& what,
                    ovix::sp<ovix::IBinder>* binder, Described* described) {
  const int failed = lookUp(run, name, what, binder);
  // The description is fetched only after a successful lookup, using the binder that lookup
  // returned.
  return failed != kSucceeded ? failed : fetchDescription(run, name, what, *binder, described);
}

// Each parameter becomes its name and its type as idl::spell writes it.
Json params(const std::vector<idl::Param>& list) {
  Json array = Json::array();
  for (const idl::Param& param : list) {
    array.push_back(Json{{"name", param.name}, {"type", idl::spell(param.type)}});
  }
  return array;
}

Json methodsOf(const idl::Interface& interface) {
  Json methods = Json::array();
  // One object per method, in the interface's order, with parameters and results built through
  // params().
  for (const idl::Method& method : interface.methods) {
    methods.push_back(Json{{"code", method.code},
                           {"name", method.name},
                           {"oneway", method.oneway},
                           {"doc", method.doc},
                           {"params", params(method.params)},
                           {"results", params(method.results)}});
  }
  return methods;
}

Json errorsOf(const idl::Interface& interface) {
  Json errors = Json::array();
  for (const idl::Error& error : interface.errors) {
    // Each declared error, with the status number it stands for.
    errors.push_back(Json{{"name", error.name}, {"code", error.number}});
  }
  return errors;
}

Json describeAsJson(const std::string& name, const Described& described) {
  const idl::Interface& interface = described.described();
  // The records and interfaces listed are only those the described interface reaches, not every
  // one in the definitions.
  const idl::Used used = idl::usedBy(described.definitions, interface);
  Json object = {
      {"name", name}, {"interface", interface.name}, {"fingerprint", described.fingerprint}};
  Json records = Json::array();
  for (const idl::Record* record : used.records) {
    Json fields = Json::array();
    for (const idl::Field& field : record->fields) {
      // A field without a default value gets JSON null.
      fields.push_back(Json{{"name", field.name},
                            {"type", idl::spell(field.type)},
                            {"default", field.value ? Json(field.value->text) : Json(nullptr)}});
    }
    records.push_back(Json{{"name", record->name}, {"doc", record->doc}, {"fields", fields}});
  }
  // The interfaces of the objects it passes and returns, at any depth.
  Json interfaces = Json::array();
  // The loop starts at 1, leaving out the first entry, which the top-level fields already cover.
  for (size_t i = 1; i < used.interfaces.size(); ++i) {
    const idl::Interface& other = *used.interfaces[i];
    interfaces.push_back(Json{{"name", other.name},
                              {"doc", other.doc},
                              {"methods", methodsOf(other)},
                              {"errors", errorsOf(other)}});
  }
  object["doc"] = interface.doc;
  object["methods"] = methodsOf(interface);
  object["records"] = std::move(records);
  object["errors"] = errorsOf(interface);
  object["interfaces"] = std::move(interfaces);
  return object;
}

// A value of `type` on a line of its own: text as it stands (made printable), numbers and 64-bit
// strings as digits, bytes as hex, arrays and records as JSON, an object as what it is.
std::string shown(const idl::Type& type, const Json& value) {
  // A non-null value of an interface type shows as "object" and the type's name; a null one falls
  // through and shows as JSON null.
  if (type.kind == idl::Type::Kind::kInterface && !value.is_null()) return "object " + type.name;
  // Strings are made printable; everything else is shown as its JSON text.
  return value.is_string() ? printable(value.get<std::string>()) : jsonText(value);
}

// The status as a call by name shows it: a declared error by its name.
std::string statusText(const idl::Interface& interface, status_t status) {
  for (const idl::Error& error : interface.errors) {
    // The first declared error with the status's number names it; otherwise the library's
    // description is used.
    if (error.number == status) return std::to_string(status) + " (" + error.name + ")";
  }
  return describeStatus(status);
}

}  // namespace

int runDescribe(const Run& run) {
  if (run.args.size() != 1) return fail(kMisuse, "describe: expected NAME");
  const std::string& name = run.args[0];
  if (const int wrong = checkName("describe", name); wrong != kSucceeded) return wrong;
  const std::string what = "describe " + printable(name);
  std::optional<idl::Definitions> against;
  // The --against file is read and checked before the manager is contacted, so a bad file fails
  // without any lookup.
  if (run.againstFile) {
    int failed = kSucceeded;
    if (!(against = readDefinitions("--against", *run.againstFile, &failed))) return failed;
  }
  ovix::sp<ovix::IBinder> binder;
  Described described;
  if (const int failed = lookUpDescribed(run, name, what, &binder, &described);
      failed != kSucceeded) {
    return failed;
  }
  if (against) {
    // The file may hold other interfaces than the service's: only the service's, and those of its
    // objects, are compared, each with its namesake.
    const std::string& interface = described.described().name;
    // Only the service's interface has to be in the file; the comparison itself is left to
    // incompatibilitiesOf.
    if (!against->interface(interface)) {
      return fail(kFailed, what + ": " + printable(*run.againstFile) + " has no interface " +
                               printable(interface));
    }
    const std::vector<std::string> breaks =
        idl::incompatibilitiesOf(*against, described.definitions);
    if (run.json) {
      Json lines = Json::array();
      for (const std::string& line : breaks) lines.push_back(line);
      out(jsonText(Json{{"name", name},
                        {"interface", described.described().name},
                        {"fingerprint", described.fingerprint},
                        {"compatible", breaks.empty()},
                        {"breaks", lines}}) +
          "\n");
    } else {
      for (const std::string& line : breaks) out(printable(line) + "\n");
    }
    // Any break makes the exit status kFailed, so a script can test compatibility by the exit
    // status alone.
    return breaks.empty() ? kSucceeded : kFailed;
  }
  if (run.json) {
    out(jsonText(describeAsJson(name, described)) + "\n");
    return kSucceeded;
  }
  // A header line of name, interface and fingerprint comes first, then the description's text.
  out(printable(name) + ": " + described.described().name + " (fingerprint " +
      described.fingerprint + ")\n");
  const std::string text = idl::describe(described.definitions, described.described());
  // Each line of the description goes through printable() on its own, so a control character in
  // one line cannot carry into another.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    out(printable(text.substr(start, end - start)) + "\n");
    start = end + 1;
  }
  return kSucceeded;
}

int runNamedCall(const Run& run, const std::string& name, const std::string& methodName,
                 const std::vector<std::string>& words) {
  const std::string what = "call " + printable(name);
  const std::optional<std::string>& argsSource = run.argsJson;
  // Values on the command line and --args are two ways of giving the same parameters, and only one
  // may be used.
  if (argsSource && !words.empty()) {
    return fail(kMisuse, "call: values and --args do not go together");
  }
  ovix::sp<ovix::IBinder> binder;
  Described described;
  if (const int failed = lookUpDescribed(run, name, what, &binder, &described);
      failed != kSucceeded) {
    return failed;
  }
  const idl::Interface& interface = described.described();
  const idl::Method* method = nullptr;
  // The loop has no break, so the last method of that name is the one called.
  for (const idl::Method& candidate : interface.methods) {
    if (candidate.name == methodName) method = &candidate;
  }
  if (!method) {
    return fail(kMisuse, "call: " + printable(interface.name) + " has no method '" +
                             printable(methodName, true, 64) + "'");
  }
  std::string signature;
  for (const idl::Param& param : method->params) {
    // For example, two parameters give "a: T, b: U", which the messages below show.
    signature += (signature.empty() ? "" : ", ") + param.name + ": " + idl::spell(param.type);
  }
  // Every value is checked before anything is sent: a call with a wrong one sends nothing.
  std::vector<Json> values;
  if (argsSource) {
    std::optional<Json> parsed;
    if (*argsSource == "-") {
      int failed = kSucceeded;
      // JSON from standard input may be up to eight times the largest transaction.
      const auto text = readInput("--args", "-", ovix::kMaxTransactionSize * 8, &failed);
      if (!text) return failed;
      parsed = parseJson(*text);
    } else {
      parsed = parseJson(*argsSource);
    }
    if (!parsed || !parsed->is_object()) {
      return fail(kMisuse, "call: --args: not a JSON object");
    }
    const Json& object = *parsed;
    // Keys are checked against the parameters first, so an unknown key is reported before any
    // missing one.
    for (const auto& given : object.items()) {
      bool known = false;
      for (const idl::Param& param : method->params) known = known || param.name == given.key();
      if (!known) {
        return fail(kMisuse, "call: " + methodName + " has no parameter '" +
                                 printable(given.key(), true, 64) + "' (" + signature + ")");
      }
    }
    for (const idl::Param& param : method->params) {
      if (!object.contains(param.name) && !param.type.optional) {
        return fail(kMisuse, "call: " + param.name + ": missing; it wants " + wanted(param.type));
      }
      // Values follow the parameters' order, not the object's; an absent optional parameter gets
      // null.
      values.push_back(object.contains(param.name) ? object[param.name] : Json(nullptr));
    }
  } else {
    // Words are positional, one per parameter, so the two counts must match exactly.
    if (words.size() != method->params.size()) {
      return fail(kMisuse, "call: " + methodName + " takes " +
                               std::to_string(method->params.size()) + " value" +
                               (method->params.size() == 1 ? "" : "s") + " (" + signature +
                               "), not " + std::to_string(words.size()));
    }
    for (size_t i = 0; i < words.size(); ++i) {
      const idl::Param& param = method->params[i];
      std::string wrong;
      // fromWord turns each word into a JSON value, so both paths meet in encode() below.
      const auto value = fromWord(described.definitions, param.type, words[i], param.name, &wrong);
      if (!value) return fail(kMisuse, "call: " + printable(wrong));
      values.push_back(*value);
    }
  }
  // An object of ovixctl's own for each parameter given as @listen, which --count goes with.
  const auto listens = [&](size_t i) {
    // A parameter listens when its type is an interface and its value is the kListen marker.
    return method->params[i].type.kind == idl::Type::Kind::kInterface && values[i] == kListen;
  };
  bool listening = false;
  for (size_t i = 0; i < values.size(); ++i) listening = listening || listens(i);
  // An absent --count gives 0 here, which passes; a given count must be from 1 to 4294967295.
  const std::optional<uint64_t> count = countOf(run, 0, UINT32_MAX);
  if (!count) return fail(kMisuse, "call: --count takes a number from 1 to 4294967295");
  if (run.count && !listening) {
    return fail(kMisuse, "call: --count goes with a parameter given as " + std::string(kListen));
  }
  // Before anything is handed out: the library's threads must not take the stop signals.
  std::optional<Listening> listener;
  if (listening) listener.emplace(run, *count);
  Parcel request;
  status_t status = request.writeInterfaceToken(ovix::String16(interface.name.c_str()));
  if (status != kOk) return fail(kFailed, what + ": cannot build the request: out of memory");
  for (size_t i = 0; i < values.size(); ++i) {
    const idl::Param& param = method->params[i];
    if (listens(i)) {
      // The object for the parameter's interface type is served by ovixctl's own listener under
      // the parameter's name.
      const idl::Interface& of = *described.definitions.interface(param.type.name);
      status = request.writeStrongBinder(listener->serve(described.definitions, of, param.name));
      if (status != kOk) {
        return fail(kFailed, what + ": cannot build the request: " + describeStatus(status));
      }
      continue;
    }
    // encode() checks each value against its type while writing it; a non-empty result says why
    // the value is wrong.
    const std::string wrong =
        encode(described.definitions, param.type, values[i], param.name, &request);
    if (!wrong.empty()) return fail(kMisuse, "call: " + printable(wrong));
  }
  // The size is checked after all values are encoded and before anything is sent.
  if (request.dataSize() > ovix::kMaxTransactionSize) {
    return fail(kMisuse, "call: the values take " + std::to_string(request.dataSize()) +
                             " bytes, more than a transaction carries");
  }
  Parcel reply;
  if (run.deadline.passed()) return timedOut(what);
  // A oneway method is sent with kFlagOneWay, and its results are not read.
  status =
      binder->sendTransactionWithin(method->code, request, &reply,
                                    method->oneway ? ovix::kFlagOneWay : 0, run.deadline.limitMs());
  // The objects sent are the service's to hold now: once it lets go of them, none can be called.
  request.clear();
  if (status == ovix::kTimedOut) return timedOut(what);
  Json results = Json::object();
  if (status == kOk && !method->oneway) {
    ovix::ParcelReader in(reply);
    // `budget` is shared by all results and bounds how much the whole reply may expand to when
    // shown.
    size_t budget = kMostDecodedBytes;
    Decoded got = Decoded::kValue;
    // Decoding stops at the first result that does not come back as a value.
    for (size_t i = 0; i < method->results.size() && got == Decoded::kValue; ++i) {
      Json value;
      got = decode(described.definitions, method->results[i].type, in, &value, &budget);
      if (got == Decoded::kValue) results[method->results[i].name] = std::move(value);
    }
    if (got == Decoded::kTooLarge) {
      return fail(kFailed, what + ": the reply's values would take more than " +
                               std::to_string(kMostDecodedBytes >> 20) + " MiB to show");
    }
    // A result that does not decode, or bytes left after the last one, both mean the reply is not
    // the method's.
    if (got != Decoded::kValue || in.available() != 0) {
      // Enough of the bytes to see what came, and how many there were.
      constexpr size_t kShown = 64;
      // At most the first 64 bytes are shown in hex, with the total when there were more: a
      // 100-byte reply gives 128 hex digits, "..." and "(100 bytes)".
      const size_t shown = std::min(reply.dataSize(), kShown);
      return fail(kFailed, what + ": the reply does not read as " + methodName +
                               "'s results: " + hexDigits(reply.data(), shown) +
                               (reply.dataSize() > kShown
                                    ? "... (" + std::to_string(reply.dataSize()) + " bytes)"
                                    : ""));
    }
  }
  const idl::Error* declared = nullptr;
  // The loop has no break, so the last declared error with the status's number is used.
  for (const idl::Error& error : interface.errors) {
    if (error.number == status) declared = &error;
  }
  // JSON output is written whatever the status; text output shows the results only on success, one
  // "name: value" line for each.
  if (run.json) {
    out(jsonText(Json{{"status", static_cast<int32_t>(status)},
                      {"status_name", ovix::isKnownStatus(status) ? Json(ovix::statusName(status))
                                                                  : Json(nullptr)},
                      {"error", declared ? Json(declared->name) : Json(nullptr)},
                      {"results", results}}) +
        "\n");
  } else if (status == kOk) {
    for (const idl::Param& result : method->results) {
      out(result.name + ": " + shown(result.type, results[result.name]) + "\n");
    }
  }
  // With a listener, the exit status of a successful call comes from listener->wait() rather than
  // from the call itself.
  if (status == kOk) return listener ? listener->wait(binder, what) : kSucceeded;
  return fail(kFailed,
              what + ": the transaction failed with status " + statusText(interface, status));
}

}  // namespace ovixctl
