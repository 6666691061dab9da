// call: one transaction with arguments from the command line; the reply as the library prints it.
#include <cctype>
#include <limits>
#include <string_view>

#include <ovix/parcel.h>
#include <ovix/text_output.h>

#include "ctl.h"
#include "json.h"

namespace ovixctl {
namespace {

using ovix::kOk;
using ovix::Parcel;
using ovix::status_t;

// An absent string goes out as the 32-bit -1 in the place a string would take; a present one is
// written as a String16 made from its characters.
status_t writeOptionalString16(Parcel& parcel, const std::optional<std::string>& text) {
  return text ? parcel.writeString16(ovix::String16(text->c_str())) : parcel.writeInt32(-1);
}

// The next token of `rest` as strtok with the delimiter '=' finds it, so that an intent reads as
// tarvik reads it: runs of '=' separate tokens and never belong to one.
std::optional<std::string_view> nextToken(std::string_view& rest) {
  // Leading '=' are skipped and the token ends at the next '=' or at the end: with rest
  // "==action=VIEW" the first call gives "action" and leaves "=VIEW", and the second gives "VIEW"
  // and leaves rest empty.
  const size_t start = rest.find_first_not_of('=');
  if (start == std::string_view::npos) {
    // Clearing `rest` makes every later call on it give none as well.
    rest = {};
    return std::nullopt;
  }
  rest.remove_prefix(start);
  const std::string_view token = rest.substr(0, rest.find('='));
  rest.remove_prefix(token.size());
  return token;
}

// Writes the intent whose KEY=VALUE arguments start at `args[*at]`, up to an empty one (or one
// made only of '='), which it takes too; leaves `*at` after them. Empty, or why they are wrong.
std::string encodeIntent(const std::vector<std::string>& args, size_t* at, Parcel& request) {
  // A key never given stays absent and is written as -1 below; a key given twice keeps its last
  // value.
  std::optional<std::string> action, data, type, component;
  int64_t launchFlags = 0;
  for (; *at < args.size(); ++*at) {
    std::string_view rest = args[*at];
    const std::optional<std::string_view> key = nextToken(rest);
    // No key means the argument was empty or all '=': it ends the intent, and this extra increment
    // steps past it because break skips the loop's own.
    if (!key) {
      ++*at;
      break;
    }
    // "action" and "action=" both have no value and leave the field absent; with "data=a=b" the
    // value is "a" and nothing after it is read.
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
      // The range takes both spellings of the same 32 bits: -1 and 4294967295 both pass, and the
      // cast below writes them as the same word. A key with no value gives 0.
      const auto flags = value ? parseSigned(std::string(*value), INT32_MIN, UINT32_MAX) : 0;
      if (!flags) return "intent: launchFlags is not a 32-bit integer: '" + args[*at] + "'";
      launchFlags = *flags;
    }
    // Every other key adds nothing to the record.
    if (field) *field = value ? std::optional<std::string>(*value) : std::nullopt;
  }
  // The fields are written in this fixed order, each only if the writes before it succeeded, and
  // every intent closes with the words 0 and -1.
  status_t status = writeOptionalString16(request, action);
  if (status == kOk) status = writeOptionalString16(request, data);
  if (status == kOk) status = writeOptionalString16(request, type);
  if (status == kOk) status = request.writeInt32(static_cast<int32_t>(launchFlags));
  if (status == kOk) status = writeOptionalString16(request, component);
  if (status == kOk) status = request.writeInt32(0);
  if (status == kOk) status = request.writeInt32(-1);
  return status == kOk ? "" : "cannot build the request: " + describeStatus(status);
}

// Writes the call arguments `args` into `request`. Empty, or why they are wrong.
std::string encodeArguments(const std::vector<std::string>& args, Parcel& request) {
  // Bounds by `which`: 0 for i32, 1 for u32 and 2 for i64; u64 and s16 also get 2 but read neither
  // table.
  constexpr int64_t kLeast[] = {INT32_MIN, 0, INT64_MIN};
  constexpr int64_t kMost[] = {INT32_MAX, UINT32_MAX, INT64_MAX};
  // `at` moves inside the body: by one for a value's word, and past the whole intent for "intent".
  // Each kind thus takes as many words as it needs.
  for (size_t at = 0; at < args.size();) {
    const std::string& kind = args[at++];
    status_t status = kOk;
    if (kind == "null") {
      status = request.writeStrongBinder(nullptr);
    } else if (kind == "intent") {
      const std::string wrong = encodeIntent(args, &at, request);
      if (!wrong.empty()) return wrong;
    } else if (kind == "i32" || kind == "u32" || kind == "i64" || kind == "u64" || kind == "s16") {
      if (at >= args.size()) return kind + ": the value is missing";
      const std::string& value = args[at++];
      const size_t which = kind == "i32" ? 0 : kind == "u32" ? 1 : 2;
      if (kind == "s16") {
        status = request.writeString16(ovix::String16(value.c_str()));
      } else if (kind == "u64") {
        const auto number = parseUnsigned(value, std::numeric_limits<uint64_t>::max());
        if (!number) return "u64: not an integer from 0 to 18446744073709551615: '" + value + "'";
        status = request.writeUint64(*number);
      } else if (const auto number = parseSigned(value, kLeast[which], kMost[which])) {
        // i32 and u32 are both written as an unsigned 32-bit word, so i32 -1 and u32 4294967295
        // produce the same bytes.
        status = kind == "i64" ? request.writeInt64(*number)
                               : request.writeUint32(static_cast<uint32_t>(*number));
      } else {
        // For example "i32 x" gives "i32: not an integer from -2147483648 to 2147483647: 'x'".
        return kind + ": not an integer from " + std::to_string(kLeast[which]) + " to " +
               std::to_string(kMost[which]) + ": '" + value + "'";
      }
    } else {
      return "unknown argument kind '" + kind + "'";
    }
    // An intent reports its own write failures through its message, so `status` is set only by the
    // other kinds.
    if (status != kOk) return "cannot build the request: " + describeStatus(status);
  }
  return "";
}

}  // namespace

int runCall(const Run& run) {
  if (run.args.size() < 2) {
    return fail(kMisuse, "call: expected NAME CODE [ARG...]");
  }
  const std::string& name = run.args[0];
  if (const int wrong = checkName("call", name); wrong != kSucceeded) return wrong;
  const std::string what = "call " + printable(name);
  const std::string& method = run.args[1];
  // A method starting with a letter or '_' is taken as a name, anything else as a code: "getName"
  // is a name, while "7" and "7abc" go to the code path, where "7abc" then fails to parse, as does
  // an empty word.
  const bool named =
      !method.empty() && (std::isalpha(static_cast<unsigned char>(method[0])) || method[0] == '_');
  if (named) {
    if (method.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
        std::string::npos) {
      // Only the first 64 characters of a bad name are shown.
      return fail(kMisuse, "call: not a method name: '" + printable(method, true, 64) + "'");
    }
    return runNamedCall(run, name, method, {run.args.begin() + 2, run.args.end()});
  }
  // These options need the method's description, which a numeric code does not have.
  if (run.argsJson || run.interfaceFile || run.count) {
    return fail(kMisuse, std::string("call: ") +
                             (run.argsJson        ? "--args"
                              : run.interfaceFile ? "--interface"
                                                  : "--count") +
                             " goes with a method's name, not a code");
  }
  const auto code = parseUnsigned(run.args[1], UINT32_MAX);
  if (!code) {
    return fail(kMisuse, "call: the code is not a number from 0 to 4294967295: '" +
                             printable(run.args[1]) + "'");
  }
  // Every argument is checked before anything is sent: a call with a wrong one sends nothing.
  const std::vector<std::string> args(run.args.begin() + 2, run.args.end());
  // `checked` only validates and is discarded; the same arguments are encoded again into `request`
  // once the interface token is known.
  Parcel checked;
  if (const std::string wrong = encodeArguments(args, checked); !wrong.empty()) {
    return fail(kMisuse, "call: " + printable(wrong));
  }
  ovix::sp<ovix::IBinder> binder;
  if (const int failed = lookUp(run, name, what, &binder); failed != kSucceeded) return failed;
  // The interface token first, naming the interface the service itself reports.
  ovix::String16 interface;
  // The service is asked for its interface name within the same deadline as the lookup.
  status_t status = queryInterface(binder, run.deadline, &interface);
  if (status == ovix::kTimedOut) return timedOut(what);
  if (status != kOk) {
    return fail(kFailed,
                what + ": the interface query failed with status " + describeStatus(status));
  }
  Parcel request;
  status = request.writeInterfaceToken(interface);
  // The arguments already encoded once into `checked`, so any failure here, of the token or of the
  // arguments, is reported as out of memory.
  if (status != kOk || !encodeArguments(args, request).empty()) {
    return fail(kFailed, what + ": cannot build the request: out of memory");
  }
  Parcel reply;
  // The lookup and the interface query may have used up the limit; nothing is sent then.
  if (run.deadline.passed()) return timedOut(what);
  // Flags 0 make this a two-way transaction that waits for the reply within what is left of the
  // deadline.
  status = binder->sendTransactionWithin(static_cast<uint32_t>(*code), request, &reply, 0,
                                         run.deadline.limitMs());
  if (status == ovix::kTimedOut) return timedOut(what);
  // The reply is shown even when the status is not OK; fail() flushes standard output first, so
  // the reply appears before the error line.
  if (run.json) {
    JsonObject object;
    object.add("status", static_cast<int64_t>(status))
        .add("status_name", ovix::isKnownStatus(status)
                                ? std::optional<std::string>(ovix::statusName(status))
                                : std::nullopt)
        .add("size", static_cast<int64_t>(reply.dataSize()))
        .add("reply", hexDigits(reply.data(), reply.dataSize()));
    out(object.line());
  } else {
    reply.print(ovix::aout);
    out("\n");
  }
  if (status == kOk) return kSucceeded;
  return fail(kFailed, what + ": the transaction failed with status " + describeStatus(status));
}

}  // namespace ovixctl
