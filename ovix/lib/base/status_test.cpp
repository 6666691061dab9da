#include <ovix/status.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovix {
namespace {

// The status table of docs/protocol.md as NAME by value. Its rows hold two entries each:
// "| OK | 0 | | DEAD_OBJECT | -32 (EPIPE) |".
std::map<status_t, std::string> documentedTable() {
  std::ifstream doc(OVIX_PROTOCOL_DOC);
  std::map<status_t, std::string> table;
  std::string line;
  bool inSection = false;
  while (std::getline(doc, line)) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Status codes";
    if (!inSection || line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      const size_t first = cell.find_first_not_of(' ');
      cells.push_back(
          first == std::string::npos ? "" : cell.substr(first, cell.find(' ', first) - first));
    }
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      const std::string& name = cells[i];
      const std::string& value = cells[i + 1];
      if (name.empty() ||
          name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos ||
          value.empty() || value.find_first_not_of("-0123456789") != std::string::npos) {
        continue;
      }
      table[static_cast<status_t>(std::strtol(value.c_str(), nullptr, 10))] = name;
    }
  }
  return table;
}

TEST(StatusNames, AreExactlyThoseOfTheProtocolsTable) {
  const std::map<status_t, std::string> table = documentedTable();
  ASSERT_GE(table.size(), 16u) << "the status table of " << OVIX_PROTOCOL_DOC << " was not read";
  ASSERT_EQ(table.at(-32), "DEAD_OBJECT");  // the reading of the table is right
  // Every value the table lists has its name; every value around them has none, including the
  // ones the library uses without their ever travelling (-EAGAIN, -EINPROGRESS).
  for (int32_t status = -300; status <= 300; ++status) {
    const auto row = table.find(status);
    EXPECT_EQ(isKnownStatus(status), row != table.end()) << status;
    EXPECT_STREQ(statusName(status), row == table.end() ? "UNKNOWN_STATUS" : row->second.c_str());
  }
  for (status_t status : {INT32_MIN, INT32_MAX}) EXPECT_FALSE(isKnownStatus(status));
}

}  // namespace
}  // namespace ovix
