// Values of an interface's types, as ovixctl takes them from a command line or JSON and shows
// them: encoded into a request and decoded from a reply by a description, in the bytes the
// generated code uses (docs/protocol.md).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <ovix/parcel.h>

#include "definitions.h"

namespace ovixctl {

using Json = nlohmann::ordered_json;

// The word that gives a parameter of an interface type an object of ovixctl's own, which prints
// the calls it receives (listener.h). No other object can be given.
inline constexpr const char* kListen = "@listen";

// JSON from `text`; none when it is not JSON, or nests deeper than any value of a definition can
// (which would cost the stack of whatever walks it).
std::optional<Json> parseJson(const std::string& text);

// The value a command-line word gives the parameter `name` of `type`: numbers strictly, true or
// false, text as it stands, bytes as hex digits, arrays and records as JSON, an object as
// "@listen" (kListen); null for an absent value where the type may be absent. None, with what is
// wrong in `wrong` ("name: not i32 ...: 'x'", or the path to a wrong part inside), when the word is
// not one.
std::optional<Json> fromWord(const ovix::idl::Definitions& definitions, const ovix::idl::Type& type,
                             const std::string& word, const std::string& name, std::string* wrong);

// Writes `value` as a `type` into `out`. Empty, or what is wrong with it (beginning with the path
// to the part that is wrong from `where`, "intent.action: ..."). An object it writes only when
// absent: "@listen" is for the caller to hand over.
std::string encode(const ovix::idl::Definitions& definitions, const ovix::idl::Type& type,
                   const Json& value, const std::string& where, ovix::Parcel* out);

// What decode() made of the bytes.
enum class Decoded { kValue, kMalformed, kTooLarge };

// What a reply's values may cost ovixctl, about, in bytes of memory: a reply is at most 1 MiB,
// but a description's names are repeated for every item, and a hostile service may choose long
// ones.
inline constexpr size_t kMostDecodedBytes = 32 << 20;

// Reads a `type` from `in` as JSON: 64-bit integers as strings, so that no reader loses digits,
// bytes as lowercase hex digits, an object as {"object": INTERFACE} (the reference is let go),
// an absent value as null. kMalformed when the bytes are not one;
// kTooLarge when the values would cost more than `budget`, which they are charged against.
Decoded decode(const ovix::idl::Definitions& definitions, const ovix::idl::Type& type,
               ovix::ParcelReader& in, Json* value, size_t* budget);

// What a wrong value should have been, for messages: "i32 (an integer from -2147483648 to
// 2147483647)".
std::string wanted(const ovix::idl::Type& type);

}  // namespace ovixctl
