/*
 * Collects rows of text and lays them out once all are known, since a column is as wide as its
 * longest cell in bytes. Rows may differ in length.
 */
#include "harness/table.h"

#include <algorithm>

namespace qv::bench {

Table::Table(std::vector<std::string> header) {
  rows_.push_back(std::move(header));
}

void Table::AddRow(std::vector<std::string> row) {
  rows_.push_back(std::move(row));
}

std::string Table::Render() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  std::string out;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    for (std::size_t i = 0; i < rows_[r].size(); ++i) {
      out += i ? "  " : "";
      out.append(widths[i] - rows_[r][i].size(), ' ');
      out += rows_[r][i];
    }
    out += '\n';
    if (r == 0) {
      std::size_t total = 0;
      for (const std::size_t w : widths) total += w + 2;
      // The last column has no gap after it: widths 3 and 5 total 12, so the rule is 10 long.
      out.append(total > 2 ? total - 2 : 0, '-');
      out += '\n';
    }
  }
  return out;
}

}  // namespace qv::bench
