// Writing C++ for definitions: one header and one source for a definition file. The header for
// `interface a.b.IFoo` declares, in namespace a::b, `IFooStub` (a LocalBinder with a pure virtual
// method for each of the interface's, and the interface's errors as constants) and `IFooProxy`
// (the same methods over an IBinder, and each again with a time limit, NAMEWithin); each record
// `a.b.Bar` is a `struct Bar`. docs/interfaces.md gives the whole contract.
#pragma once

#include <string>
#include <vector>

#include "definitions.h"

namespace ovix::idl {

struct GeneratedCpp {
  std::string header;
  std::string source;
};

// The C++ for `definitions`, read from `fileName`; the source includes "BASENAME.h". What C++
// cannot take (a name that is a word of its own, a description past its bound) goes to `problems`
// instead, and nothing is written.
GeneratedCpp generateCpp(const Definitions& definitions, const std::string& baseName,
                         const std::string& fileName, std::vector<Diagnostic>* problems);

}  // namespace ovix::idl
