// Writing C++ for definitions: one header and one source for a definition file. The header for
// `interface a.b.IFoo` declares, in namespace a::b, `IFoo` (its name, description, method codes
// and errors, and errorName()), `IFooStub` (a LocalBinder with each of the interface's methods in
// two virtual forms, with the call's context and without, which answer UNKNOWN_TRANSACTION until a
// service overrides one, and for each two-way method a class that answers a kept call, `AddAnswer`)
// and `IFooProxy` (the same methods over an IBinder, each with an optional Deadline but the one-way
// ones, and each two-way one told its reply later too, `addAsync`), both deriving from IFoo; each
// record `a.b.Bar` is a `struct Bar`. docs/interfaces.md gives the whole contract.
#pragma once

#include <string>
#include <vector>

#include "definitions.h"

namespace ovix::idl {

struct GeneratedCpp {
  std::string header;
  std::string source;
};

// The C++ for `definitions`, read from `fileName`, which the banner names; the source includes
// "BASENAME.h". What C++ cannot take (a dotted name with a word of its own, two names that are one
// in C++, a description past its bound) goes to `problems` instead, and nothing is written.
GeneratedCpp generateCpp(const Definitions& definitions, const std::string& baseName,
                         const std::string& fileName, std::vector<Diagnostic>* problems);

}  // namespace ovix::idl
