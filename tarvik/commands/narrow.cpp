#include "commands/narrow.h"

#include <string>

namespace tarvik {

String8 narrowString(const String16& text) {
  // Each run between zero units is encoded on its own: a zero between the halves of a surrogate
  // pair leaves two lone surrogates, not a joined character.
  std::string bytes;
  const std::u16string_view units = text.view();
  size_t start = 0;
  while (start <= units.size()) {
    size_t zero = units.find(u'\0', start);
    if (zero == std::u16string_view::npos) zero = units.size();
    appendUtf8(bytes, units.substr(start, zero - start));
    start = zero + 1;
  }
  return String8(std::move(bytes));
}

}  // namespace tarvik
