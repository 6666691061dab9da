/*
 * Converts UTF-8 into the stored UTF-16 units and back; null gives empty.
 */
#include <ovix/string16.h>

#include <ovix/unicode.h>

namespace ovix {

String16::String16(const char* utf8) : units_(utf8 ? utf8ToUtf16(utf8) : std::u16string()) {}

std::string String16::toUtf8() const {
  return utf16ToUtf8(units_);
}

}  // namespace ovix
