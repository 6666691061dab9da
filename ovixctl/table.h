// Text in aligned columns.
#pragma once

#include <string>
#include <vector>

namespace ovixctl {

// Writes `rows` with their columns aligned, two spaces apart, padded by the cells a terminal
// shows (a wide character takes two, a combining mark none); the last column is not padded. Each
// cell must be text that prints as itself (printable()).
void printTable(const std::vector<std::vector<std::string>>& rows);

}  // namespace ovixctl
