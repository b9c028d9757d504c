#pragma once

#include <string>
#include <vector>

namespace qv::bench {

/// A plain-text table with right-aligned columns, for the drivers' reports.
class Table {
 public:
  explicit Table(std::vector<std::string> header);

  void AddRow(std::vector<std::string> row);
  std::string Render() const;

 private:
  std::vector<std::vector<std::string>> rows_;  // the header first
};

}  // namespace qv::bench
