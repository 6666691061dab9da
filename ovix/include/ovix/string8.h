// Text as bytes, the form text takes on its way to a stream.
#pragma once

#include <cstddef>
#include <string>

namespace ovix {

class String8 {
 public:
  String8() = default;
  explicit String8(const char* text) : bytes_(text ? text : "") {}
  explicit String8(std::string bytes) : bytes_(std::move(bytes)) {}

  void append(const char* text) { bytes_.append(text); }
  void append(const char* bytes, size_t count) { bytes_.append(bytes, count); }

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const char* c_str() const { return bytes_.c_str(); }
  const std::string& bytes() const { return bytes_; }

  friend bool operator==(const String8&, const String8&) = default;

 private:
  std::string bytes_;
};

}  // namespace ovix
