// What makes a definition file wrong once it reads as one: names and codes used twice, codes of
// the platform's, types that name nothing, a record that contains itself.
#pragma once

#include <vector>

#include "definitions.h"

namespace ovix::idl {

// Appends a diagnostic for each fault of `definitions`, in the order of the file.
void check(const Definitions& definitions, std::vector<Diagnostic>* diagnostics);

}  // namespace ovix::idl
