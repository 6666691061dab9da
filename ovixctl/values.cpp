/*
 * Turns command-line words and JSON values into parcel writes shaped by IDL types, and reads
 * parcels back into JSON. fromWord reads a word by its type's kind, then runs encode on a scratch
 * parcel so that any wrong part is reported before a real request is built. encode walks the type
 * and the value together, writing each piece in order and returning an empty string on success or
 * the first complaint, named by its path. decode walks the type over a ParcelReader and charges
 * every node it builds against a caller's byte budget. parseJson limits nesting depth before the
 * JSON library builds anything.
 */
#include "values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <ovix/interface_codec.h>
#include <ovix/unicode.h>

#include "ctl.h"
#include "type_kinds.h"

namespace ovixctl {
namespace {

using ovix::kOk;
using ovix::idl::Type;
using Kind = ovix::idl::Type::Kind;

// least is signed and most unsigned, so one struct holds both the INT64_MIN floor and the
// UINT64_MAX ceiling.
struct Range {
  int64_t least;
  uint64_t most;
};

// Callers also use this as the test of whether a kind is an integer at all: every other kind gives
// nullopt.
std::optional<Range> rangeOf(Kind kind) {
  const ovix::idl::KindFacts& facts = ovix::idl::factsOf(kind);
  if (facts.values != ovix::idl::KindFacts::Values::kInteger) return std::nullopt;
  return Range{facts.least, facts.most};
}

// An integer of `kind` from a word: digits with a '-' before them where it may be negative.
std::optional<Json> integer(Kind kind, const std::string& word) {
  // Only called for kinds that rangeOf accepts; for any other kind, dereferencing here would be
  // undefined.
  const Range range = *rangeOf(kind);
  if (range.least < 0) {
    const auto value = parseSigned(word, range.least, static_cast<int64_t>(range.most));
    return value ? std::optional<Json>(*value) : std::nullopt;
  }
  const auto value = parseUnsigned(word, range.most);
  return value ? std::optional<Json>(*value) : std::nullopt;
}

// The whole word must be consumed and it may not be empty, so "1.5x" or "" gives nullopt.
// std::from_chars also takes "inf" and "nan", which is how decode's non-finite strings can be sent
// back.
std::optional<double> real(const std::string& word) {
  double value;
  const char* last = word.data() + word.size();
  const auto [end, error] = std::from_chars(word.data(), last, value);
  if (word.empty() || error != std::errc() || end != last) return std::nullopt;
  return value;
}

// Two digits per byte, so odd lengths fail at once; "0aff" gives {0x0a, 0xff}. The end check
// rejects a pair like "ag", where parsing stops after one digit.
std::optional<std::vector<uint8_t>> fromHex(const std::string& digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    uint8_t byte;
    const auto [end, error] = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
    if (error != std::errc() || end != digits.data() + i + 2) return std::nullopt;
    bytes.push_back(byte);
  }
  return bytes;
}

// A copy with optional cleared, so decode can go on reading the value once the null marker or
// binder has been checked.
Type required(const Type& type) {
  Type inner = type;
  inner.optional = false;
  return inner;
}

// Paths grow as "args[0]" or "args.field"; with no prefix the part stands alone.
std::string join(const std::string& where, const std::string& part) {
  return where.empty() ? part : where + part;
}

// A field's default as a value.
Json defaultOf(const ovix::idl::Literal& literal) {
  if (literal.kind == ovix::idl::Literal::Kind::kNull) return nullptr;
  if (literal.kind == ovix::idl::Literal::Kind::kBool) return literal.text == "true";
  const ovix::idl::Number number = ovix::idl::numberOf(literal.text).value_or(ovix::idl::Number{});
  // Casting magnitude - 1 before negating keeps 2^63 in range: 9223372036854775808 becomes
  // -9223372036854775807 - 1, which is INT64_MIN. A zero magnitude is taken apart first, because 0
  // - 1 would wrap around.
  if (!number.negative) return number.magnitude;
  // The checks let no default below its type's least through, so this is at least INT64_MIN.
  return number.magnitude == 0 ? Json(0) : Json(-static_cast<int64_t>(number.magnitude - 1) - 1);
}

}  // namespace

std::optional<Json> parseJson(const std::string& text) {
  // The depth is counted on the text, before anything is built of it.
  int depth = 0;
  bool inString = false;
  // A backslash in a string skips the next character, so an escaped quote does not end the string.
  // Brackets inside strings are not counted. Unbalanced text is left for Json::parse to reject.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > ovix::idl::kMostNesting + 1) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // With exceptions off, malformed text comes back as a discarded value rather than a throw.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Builds the "expected" part of error messages. The integer range is shown only for required
// types, because an optional one also takes null.
std::string wanted(const Type& type) {
  const std::string spelled = ovix::idl::spell(type);
  if (type.kind == Kind::kInterface) {
    return spelled + (type.optional ? " (@listen or null)" : " (@listen)");
  }
  if (const auto range = rangeOf(type.kind); range && !type.optional) {
    return spelled + " (an integer from " + std::to_string(range->least) + " to " +
           std::to_string(range->most) + ")";
  }
  const std::string word = ovix::idl::factsOf(type.kind).word;
  return type.optional || word.empty() ? spelled : spelled + " (" + word + ")";
}

std::optional<Json> fromWord(const ovix::idl::Definitions& definitions, const Type& type,
                             const std::string& word, const std::string& name, std::string* wrong) {
  std::optional<Json> value;
  // "null" counts only for optional types; for a required type it falls through to that kind's own
  // parsing.
  if (type.optional && word == "null") {
    value = Json(nullptr);
  } else if (type.kind == Kind::kInterface) {
    // The one object a command line can hand a service: ovixctl's own.
    if (word == kListen) return Json(word);
  } else if (rangeOf(type.kind)) {
    value = integer(type.kind, word);
  } else if (type.kind == Kind::kBool) {
    if (word == "true" || word == "false") value = Json(word == "true");
  } else if (type.kind == Kind::kF64) {
    if (const auto number = real(word)) value = Json(*number);
  } else if (type.kind == Kind::kS16 || type.kind == Kind::kBytes) {
    // Strings and byte arrays take the word as it stands; encode then rejects bytes that are not
    // hex.
    value = Json(word);
  } else {
    value = parseJson(word);
  }
  if (value) {
    // Checked whole now, so that a wrong part deep inside is named before anything is sent.
    ovix::Parcel scratch;
    // A complaint that starts with name + ": not " is about the top level, so it is rewritten to
    // quote the word as typed. Anything else, such as a path inside or an unknown field, is passed
    // on unchanged.
    std::string inner = encode(definitions, type, *value, name, &scratch);
    if (inner.empty()) return value;
    // A part inside that is wrong is named by its path; the word itself, as it was given.
    if (!inner.starts_with(name + ": not ")) {
      *wrong = inner;
      return std::nullopt;
    }
  }
  *wrong = name + ": not " + wanted(type) + ": '" + printable(word, true, 64) + "'";
  return std::nullopt;
}

// out is written as the walk goes, so after a failure it holds a partial request; fromWord checks
// on a scratch parcel for this reason.
std::string encode(const ovix::idl::Definitions& definitions, const Type& type, const Json& value,
                   const std::string& where, ovix::Parcel* out) {
  const auto notA = [&] {
    return join(where, where.empty() ? "" : ": ") + "not " + wanted(type) + ": " +
           printable(value.dump(-1, ' ', false, Json::error_handler_t::replace), true, 64);
  };
  const auto written = [&](ovix::status_t status) {
    return status == kOk ? std::string() : "cannot build the request: " + describeStatus(status);
  };
  if (value.is_null()) {
    if (!type.optional) return notA();
    if (type.kind == Kind::kInterface) return written(out->writeStrongBinder(nullptr));
    // An absent value that is not an object is written as the -1 marker. For counted kinds, decode
    // reads that same word as the value's own count.
    return written(out->writeInt32(-1));
  }
  if (type.optional && type.kind == Kind::kRecord) {
    // An optional record that is present is prefixed by the marker 1, which decode requires for
    // kinds that are not counted.
    if (const ovix::status_t status = out->writeInt32(1); status != kOk) return written(status);
  }
  if (const auto range = rangeOf(type.kind)) {
    // 64-bit values come as numbers or, so that no digits are lost on the way, as strings.
    std::optional<Json> number;
    if (value.is_string()) {
      number = integer(type.kind, value.get<std::string>());
    } else if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() <= range->most) number = value;
    } else if (value.is_number_integer()) {
      const int64_t n = value.get<int64_t>();
      // Signed JSON numbers are range-checked both ways. For u32, -1 fails the least check of 0;
      // for i32, 3000000000 arrives as an unsigned number and fails the most check.
      if (n >= range->least && (n < 0 || static_cast<uint64_t>(n) <= range->most)) number = value;
    }
    if (!number) return notA();
    switch (type.kind) {
      case Kind::kI32:
        return written(out->writeInt32(number->get<int32_t>()));
      case Kind::kU32:
        return written(out->writeUint32(number->get<uint32_t>()));
      case Kind::kI64:
        return written(out->writeInt64(number->get<int64_t>()));
      // Every remaining integer kind is written as uint64.
      default:
        return written(out->writeUint64(number->get<uint64_t>()));
    }
  }
  switch (type.kind) {
    case Kind::kBool:
      if (!value.is_boolean()) return notA();
      return written(out->writeBool(value.get<bool>()));
    case Kind::kF64:
      if (value.is_number()) return written(out->writeDouble(value.get<double>()));
      if (value.is_string()) {
        if (const auto number = real(value.get<std::string>())) {
          return written(out->writeDouble(*number));
        }
      }
      return notA();
    case Kind::kS16:
      if (!value.is_string()) return notA();
      return written(out->writeString16(ovix::String16(value.get<std::string>().c_str())));
    case Kind::kBytes: {
      // Bytes travel as hex text, the same form decode produces, so a decoded value can be sent
      // back.
      const auto bytes = value.is_string() ? fromHex(value.get<std::string>()) : std::nullopt;
      if (!bytes) return notA();
      return written(out->writeByteArray(*bytes));
    }
    case Kind::kInterface:
      // An object is ovixctl's own (@listen), which the caller hands over itself; absent, it is
      // written above.
      return notA();
    case Kind::kArray: {
      if (!value.is_array()) return notA();
      // The item count goes first, then each item with its index added to the path. The first
      // failing item stops the walk.
      if (const ovix::status_t status = out->writeInt32(static_cast<int32_t>(value.size()));
          status != kOk) {
        return written(status);
      }
      for (size_t i = 0; i < value.size(); ++i) {
        const std::string part = join(where, "[" + std::to_string(i) + "]");
        if (std::string wrong = encode(definitions, *type.item, value[i], part, out);
            !wrong.empty()) {
          return wrong;
        }
      }
      return "";
    }
    default: {
      const ovix::idl::Record* record = definitions.record(type.name);
      if (!value.is_object() || !record) return notA();
      // Unknown keys are rejected before any field is written, so a typo is reported even when a
      // later field is also wrong.
      for (const auto& [key, item] : value.items()) {
        bool known = false;
        for (const auto& field : record->fields) known = known || field.name == key;
        if (!known) {
          return join(where, where.empty() ? "" : ": ") + type.name + " has no field '" +
                 printable(key, true, 64) + "'";
        }
      }
      // Fields are written in declared order. A field that is left out takes its default, then
      // null if optional; otherwise it is an error.
      for (const auto& field : record->fields) {
        const std::string part = join(where, (where.empty() ? "" : ".") + field.name);
        Json given;
        if (value.contains(field.name)) {
          given = value[field.name];
        } else if (field.value) {
          given = defaultOf(*field.value);
        } else if (field.type.optional) {
          given = Json(nullptr);
        } else {
          return part + ": missing, and it has no default";
        }
        if (std::string wrong = encode(definitions, field.type, given, part, out); !wrong.empty()) {
          return wrong;
        }
      }
      return "";
    }
  }
}

// Returns kTooLarge when the budget runs out and kMalformed when the parcel does not fit the type.
// For arrays and records, *value may already hold a partial result when either is returned.
Decoded decode(const ovix::idl::Definitions& definitions, const Type& type, ovix::ParcelReader& in,
               Json* value, size_t* budget) {
  using ovix::codec::ovixRead;
  // A value costs its JSON node, and what it holds on the heap.
  const auto charge = [budget](size_t bytes) {
    // Each node also pays for its Json slot plus 16 bytes, so even empty values use up the budget.
    bytes += sizeof(Json) + 16;
    if (bytes > *budget) return false;
    *budget -= bytes;
    return true;
  };
  const auto made = [&](Json result, size_t heap) {
    if (!charge(heap)) return Decoded::kTooLarge;
    *value = std::move(result);
    return Decoded::kValue;
  };
  if (type.optional && type.kind == Kind::kInterface) {
    ovix::sp<ovix::IBinder> object;
    const size_t start = in.position();
    if (in.readStrongBinder(&object) != kOk) return Decoded::kMalformed;
    if (object == nullptr) return made(nullptr, 0);
    // A non-null binder is read a second time by the required branch, which rewinds to the same
    // position.
    in.setPosition(start);
    return decode(definitions, required(type), in, value, budget);
  }
  if (type.optional) {
    const size_t start = in.position();
    int32_t marker;
    if (in.readInt32(&marker) != kOk) return Decoded::kMalformed;
    if (marker == -1) return made(nullptr, 0);
    if (ovix::idl::factsOf(type.kind).counted) {
      // Counted kinds use the marker word as their own count, so the reader steps back for the
      // inner decode to read it again.
      in.setPosition(start);  // the value's own count
    } else if (marker != 1) {
      return Decoded::kMalformed;
    }
    return decode(definitions, required(type), in, value, budget);
  }
  switch (type.kind) {
    case Kind::kBool: {
      bool b;
      return ovixRead(in, &b) == kOk ? made(b, 0) : Decoded::kMalformed;
    }
    case Kind::kI32: {
      int32_t n;
      return ovixRead(in, &n) == kOk ? made(n, 0) : Decoded::kMalformed;
    }
    case Kind::kU32: {
      uint32_t n;
      return ovixRead(in, &n) == kOk ? made(n, 0) : Decoded::kMalformed;
    }
    case Kind::kI64: {
      int64_t n;
      // 64-bit integers become decimal strings so that JSON readers with doubles lose no digits;
      // 32 bytes are charged for the text.
      return ovixRead(in, &n) == kOk ? made(std::to_string(n), 32) : Decoded::kMalformed;
    }
    case Kind::kU64: {
      uint64_t n;
      return ovixRead(in, &n) == kOk ? made(std::to_string(n), 32) : Decoded::kMalformed;
    }
    case Kind::kF64: {
      double d;
      if (ovixRead(in, &d) != kOk) return Decoded::kMalformed;
      // JSON has no NaN or infinities: those are strings.
      if (std::isfinite(d)) return made(d, 0);
      return made(std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf", 32);
    }
    case Kind::kS16: {
      ovix::String16 text;
      if (ovixRead(in, &text) != kOk) return Decoded::kMalformed;
      std::string utf8 = text.toUtf8();
      const size_t size = utf8.size();
      return made(std::move(utf8), size);
    }
    case Kind::kBytes: {
      std::vector<uint8_t> bytes;
      if (ovixRead(in, &bytes) != kOk) return Decoded::kMalformed;
      return made(hexDigits(bytes.data(), bytes.size()), bytes.size() * 2);
    }
    case Kind::kInterface: {
      // What an object is shows; the reference itself is let go at once.
      ovix::sp<ovix::IBinder> object;
      if (in.readStrongBinder(&object) != kOk || object == nullptr) return Decoded::kMalformed;
      // Shown as {"object": name}; the binder reference is released when object goes out of scope.
      return made(Json{{"object", type.name}}, type.name.size());
    }
    case Kind::kArray: {
      int32_t count;
      // Every item takes four bytes at least, as in the generated code.
      if (in.readInt32(&count) != kOk || count < 0 ||
          static_cast<size_t>(count) > in.available() / 4) {
        return Decoded::kMalformed;
      }
      if (!charge(0)) return Decoded::kTooLarge;
      *value = Json::array();
      for (int32_t i = 0; i < count; ++i) {
        Json item;
        if (const Decoded got = decode(definitions, *type.item, in, &item, budget);
            got != Decoded::kValue) {
          return got;
        }
        value->push_back(std::move(item));
      }
      return Decoded::kValue;
    }
    default: {
      const ovix::idl::Record* record = definitions.record(type.name);
      if (!record) return Decoded::kMalformed;
      if (!charge(0)) return Decoded::kTooLarge;
      *value = Json::object();
      // The fields' names are known to differ: each is added without a search of those before.
      auto& fields = *value->get_ptr<Json::object_t*>();
      for (const auto& field : record->fields) {
        Json item;
        if (const Decoded got = decode(definitions, field.type, in, &item, budget);
            got != Decoded::kValue) {
          return got;
        }
        // Each field pays for its key, with 32 bytes of overhead, after its value has been
        // decoded.
        if (!charge(field.name.size() + 32)) return Decoded::kTooLarge;
        fields.push_back({field.name, std::move(item)});
      }
      return Decoded::kValue;
    }
  }
}

}  // namespace ovixctl
