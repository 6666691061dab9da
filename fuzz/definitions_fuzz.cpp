// Definition files, read and checked, whatever their text: every fault is a diagnostic, and what
// reads whole can be spelled again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "definitions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<ovix::idl::Diagnostic> diagnostics;
  const ovix::idl::Definitions read = ovix::idl::parse(text, &diagnostics);
  for (const ovix::idl::Diagnostic& diagnostic : diagnostics) {
    if (ovix::idl::format("f.ovi", diagnostic).empty()) __builtin_trap();
  }
  if (!diagnostics.empty()) return 0;
  for (const ovix::idl::Record& record : read.records) {
    for (const ovix::idl::Field& field : record.fields) {
      if (ovix::idl::spell(field.type).empty()) __builtin_trap();
    }
  }
  return 0;
}
