// What the commands share: error lines, text shown safely, numbers, the manager and lookups.
#include "ctl.h"

#include <cerrno>
#include <cstdlib>

#include <ovix/parcel.h>
#include <ovix/service_name.h>
#include <ovix/text_output.h>
#include <ovix/unicode.h>

namespace ovixctl {

int fail(int exit, const std::string& text) {
  const std::string line = "ovixctl: " + text + "\n";
  // Standard output is flushed before the error line so that, where both streams reach one
  // terminal, the lines already written come first.
  ovix::aout.flush();
  ovix::aerr.write(line.data(), line.size());
  return exit;
}

int timedOut(const std::string& what) {
  return fail(kFailed, what + ": timed out");
}

void out(const std::string& text) {
  ovix::aout.write(text.data(), text.size());
}

std::string describeStatus(ovix::status_t status) {
  // The cast shows the status as a signed number, for example -74 rather than a large unsigned
  // value.
  const std::string number = std::to_string(static_cast<int32_t>(status));
  if (!ovix::isKnownStatus(status)) return number;
  return number + " (" + ovix::statusName(status) + ")";
}

std::string printable(const std::string& text, bool spaces, size_t most) {
  std::string shown;
  std::string_view rest = text;
  // `characters` counts decoded characters, not bytes. The limit is checked only while input
  // remains, so text of exactly `most` characters shows whole, and text of `most`+1 shows `most`
  // of them and then "…".
  for (size_t characters = 0; !rest.empty(); ++characters) {
    if (characters == most) {
      shown += "\u2026";  // "…": there is more
      break;
    }
    char32_t c;
    const size_t length = ovix::decodeUtf8(rest, &c);
    if (ovix::printsUnreliably(c) && !(spaces && c == ' ')) {
      shown += '?';
    } else if (c == 0xFFFD) {
      // The replacement character is written out instead of the consumed bytes, which may not be
      // UTF-8.
      shown += "\uFFFD";  // also for bytes that are not UTF-8
    } else {
      shown += rest.substr(0, length);
    }
    rest.remove_prefix(length);
  }
  return shown;
}

int noManager(const Run& run, ovix::status_t status, const std::string& detail) {
  // A manager that did not take the connection or greet within the limit may only be slow: the
  // limit was reached, as for any other operation.
  const int exit = status == ovix::kTimedOut ? kFailed : kNoManager;
  // A version mismatch's detail is a whole message by itself and is shown without a prefix.
  if (status == ovix::kVersionMismatch) return fail(exit, printable(detail));
  if (!detail.empty()) return fail(exit, "no service manager: " + printable(detail));
  return fail(exit,
              "no service manager at " + printable(run.address) + ": " + describeStatus(status));
}

int requestFailed(const std::string& what, ovix::status_t status) {
  if (status == ovix::kTimedOut) return timedOut(what);
  return fail(kFailed, what + ": the service manager answered " + describeStatus(status));
}

int checkName(const std::string& what, const std::string& name) {
  if (ovix::isValidServiceName(ovix::String16(name.c_str()))) return kSucceeded;
  // Enough of a name that is far too long to recognise it.
  return fail(kMisuse, what + ": not a service name: '" + printable(name, true, 64) +
                           "' (a name is " + ovix::kServiceNameRule + ")");
}

int lookUp(const Run& run, const std::string& name, const std::string& what,
           ovix::sp<ovix::IBinder>* binder) {
  int failed;
  auto manager = connectManager(run, &failed);
  if (!manager) return failed;
  const ovix::status_t status = manager->lookupService(ovix::String16(name.c_str()), binder);
  if (status == ovix::kOk) return kSucceeded;
  // A name the manager does not know is a failure of the command, not a missing manager.
  if (status == ovix::kNameNotFound) return fail(kFailed, printable(name) + " is not registered");
  return requestFailed(what, status);
}

ovix::sp<ovix::ServiceManager> connectManager(const Run& run, int* failed) {
  ovix::status_t status;
  std::string detail;
  auto manager = ovix::ServiceManager::connect(run.address, run.deadline, &status, &detail);
  // `failed` is set only when there is no manager; on success it is left as it was.
  if (!manager) *failed = noManager(run, status, detail);
  return manager;
}

std::string hexDigits(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // High nibble first: the byte 0xA5 becomes "a5".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::optional<int64_t> parseSigned(const std::string& text, int64_t least, int64_t most) {
  // Only an optional '-' followed by digits passes: "+5", " 5", "0x10" and "-" are refused here,
  // although strtoll would accept or partly read some of them.
  const size_t digits = text.starts_with('-') ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    return std::nullopt;
  }
  // strtoll sets errno on overflow and never clears it, so errno is reset first;
  // "9223372036854775808" then fails with ERANGE.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || value < least || value > most) return std::nullopt;
  return value;
}

std::optional<uint64_t> parseUnsigned(const std::string& text, uint64_t most) {
  // Digits only: without this check, strtoull would read "-1" as the largest value.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value > most) return std::nullopt;
  return value;
}

std::optional<uint64_t> countOf(const Run& run, uint64_t fallback, uint64_t most) {
  if (!run.count) return fallback;
  const auto count = parseUnsigned(*run.count, most);
  // A count of 0 is refused, like text that does not parse.
  if (!count || *count == 0) return std::nullopt;
  return count;
}

ovix::status_t queryInterface(const ovix::sp<ovix::IBinder>& binder, const ovix::Deadline& deadline,
                              ovix::String16* name) {
  // The query carries an empty request; on success the reply's string is read, and the status of
  // that read is returned.
  if (deadline.passed()) return ovix::kTimedOut;
  ovix::Parcel request, reply;
  const ovix::status_t status = binder->sendTransactionWithin(ovix::kInterfaceQueryCode, request,
                                                              &reply, 0, deadline.limitMs());
  return status == ovix::kOk ? reply.readString16(name) : status;
}

}  // namespace ovixctl
