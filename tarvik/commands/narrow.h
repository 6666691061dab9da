#pragma once

#include "platform/ipc.h"

namespace tarvik {

// The bytes to show for a 16-bit string: units 0x01 to 0x7F as the same byte, a zero unit as
// nothing, and every other unit as its UTF-8 encoding (a surrogate pair as one four-byte
// sequence, a lone surrogate as U+FFFD), so names in any script read right in a terminal.
String8 narrowString(const String16& text);

}  // namespace tarvik
