// Test support for the tab-separated lines of the sample dumps: their columns, and where a header
// names one.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace tovik::testing {

// The columns of one line; a trailing tab ends an empty last column.
inline std::vector<std::string> Columns(const std::string& line) {
  std::vector<std::string> columns;
  std::string column;
  std::istringstream in(line);
  while (std::getline(in, column, '\t')) columns.push_back(column);
  if (!line.empty() && line.back() == '\t') columns.emplace_back();
  return columns;
}

// The index of the column `name` in the header's columns; a test failure (and 0) when there is
// none.
inline std::size_t ColumnIndex(const std::vector<std::string>& header, const std::string& name) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return i;
  }
  ADD_FAILURE() << "no column " << name;
  return 0;
}

}  // namespace tovik::testing
