// What, from one version of definitions to the next, breaks a client or a service built against
// the first: a method removed or its code given to another, oneway added or removed, a parameter,
// result or record field added, removed or of another type, an error's number reused or changed.
// New methods and new errors break nothing.
#pragma once

#include <string>
#include <vector>

#include "definitions.h"

namespace ovix::idl {

// One line for each change from `before` to `after` that breaks, in the order of `before`;
// interfaces are matched by name (or, one on each side, taken as the same).
std::vector<std::string> incompatibilities(const Definitions& before, const Definitions& after);
// The same for the interfaces of `after` alone (a service's description against a file): each
// against its namesake in `before`, whose other interfaces are not compared; one that `before`
// lacks is new there and breaks nothing.
std::vector<std::string> incompatibilitiesOf(const Definitions& before, const Definitions& after);

}  // namespace ovix::idl
