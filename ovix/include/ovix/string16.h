// Text as 16-bit code units, the form names and strings take on the wire.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <ovix/export.h>

namespace ovix {

class OVIX_EXPORT String16 {
 public:
  String16() = default;
  // Decodes UTF-8 (see utf8ToUtf16): bytes 0x01 to 0x7F become one unit of the same value.
  explicit String16(const char* utf8);
  explicit String16(std::u16string units) : units_(std::move(units)) {}
  String16(const char16_t* units, size_t count) : units_(units, count) {}

  size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  char16_t operator[](size_t index) const { return units_[index]; }
  const char16_t* data() const { return units_.data(); }
  std::u16string_view view() const { return units_; }
  const std::u16string& units() const { return units_; }

  // The text encoded as UTF-8 (a lone surrogate becomes U+FFFD).
  std::string toUtf8() const;

  friend bool operator==(const String16&, const String16&) = default;
  // Ascending code-unit order.
  friend auto operator<=>(const String16& a, const String16& b) { return a.units_ <=> b.units_; }

 private:
  std::u16string units_;
};

}  // namespace ovix
