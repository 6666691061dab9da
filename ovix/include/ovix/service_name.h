// The rule for service names: what the manager registers, and what hosts and tools check before
// they ask it.
#pragma once

#include <cstddef>

#include <ovix/export.h>
#include <ovix/string16.h>

namespace ovix {

// Service names are 1 to this many 16-bit units long.
inline constexpr size_t kMaxServiceNameLength = 255;

// The rule in a few words, for messages: "a name is " + kServiceNameRule.
inline constexpr const char* kServiceNameRule =
    "1 to 255 characters, with no white space, control or invisible characters";

// Whether `c` is a character that does not print as itself: a C0 or C1 control character, DEL,
// white space, or a character that prints as nothing or reorders the text (default-ignorable and
// format characters, bidirectional controls, the blank Hangul fillers). Tools that print what
// others chose replace these.
OVIX_EXPORT bool printsUnreliably(char32_t c);

// Whether `name` may be registered: 1 to kMaxServiceNameLength units of well-formed UTF-16, none
// of them a character that printsUnreliably(). Names are printed one a line by tools and logs,
// so nothing in one may break, forge, hide or mimic a line.
OVIX_EXPORT bool isValidServiceName(const String16& name);

}  // namespace ovix
