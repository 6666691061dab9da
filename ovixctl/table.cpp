#include "table.h"

#include <algorithm>
#include <cstdint>

#include <uniwidth.h>

#include "ctl.h"

namespace ovixctl {
namespace {

// Under any locale: the cells are UTF-8 whatever the terminal's settings say, and characters
// whose width depends on the script around them count as one, as outside East Asian text.
size_t cellsOf(const std::string& text) {
  return static_cast<size_t>(
      u8_width(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "UTF-8"));
}

}  // namespace

void printTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<size_t>> cells;
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    auto& rowCells = cells.emplace_back();
    for (size_t c = 0; c < row.size(); ++c) {
      rowCells.push_back(c + 1 < row.size() ? cellsOf(row[c]) : 0);  // the last is not padded
      widths[c] = std::max(widths[c], rowCells[c]);
    }
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (size_t c = 0; c < rows[r].size(); ++c) {
      line += rows[r][c];
      if (c + 1 < rows[r].size()) line.append(widths[c] - cells[r][c] + 2, ' ');
    }
    out(line + "\n");
  }
}

}  // namespace ovixctl
