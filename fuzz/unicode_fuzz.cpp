// UTF-8 decoding and encoding: any bytes decode; what is decoded encodes and decodes to itself;
// any 16-bit units encode, lone surrogates becoming U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>

#include <ovix/string16.h>
#include <ovix/unicode.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string units = ovix::utf8ToUtf16(bytes);
  if (units.size() > bytes.size()) __builtin_trap();  // never more units than bytes
  if (ovix::utf8ToUtf16(ovix::utf16ToUtf8(units)) != units) __builtin_trap();

  // The same bytes read as units: the encoding must match the decoding of its own output, with
  // every unpaired surrogate replaced.
  std::u16string raw(size / 2, u'\0');
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  std::u16string expected;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char16_t u = raw[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < raw.size() && raw[i + 1] >= 0xDC00 &&
        raw[i + 1] <= 0xDFFF) {
      expected += u;
      expected += raw[++i];
    } else {
      expected += (u >= 0xD800 && u <= 0xDFFF) ? u'\uFFFD' : u;
    }
  }
  if (ovix::utf8ToUtf16(ovix::utf16ToUtf8(raw)) != expected) __builtin_trap();
  return 0;
}
