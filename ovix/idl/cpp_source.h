// C++ from definitions, the source: the records' encodings, and for each interface its
// description, the names of its errors, the stub's dispatch and the proxy's calls.
#pragma once

#include <string>
#include <vector>

#include "definitions.h"

namespace ovix::idl {

// The source for `definitions`, whose header is "BASENAME.h", with the records in the order of
// `records`; `fileName` names the definition file in the banner.
std::string generateSource(const Definitions& definitions,
                           const std::vector<const Record*>& records, const std::string& baseName,
                           const std::string& fileName);

}  // namespace ovix::idl
