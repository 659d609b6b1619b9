// Reference values for the probability tests: rows of references/*.csv (written by
// make_references.py from mpmath) selected by function name, each with the count of rows the
// test expects, and the relative-error check every table-driven test uses.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "reference_file.h"

struct ReferenceRow {
  std::string label;            // "file:line" for failure messages
  std::vector<double> values;   // the inputs, then the expected values, in column order
};

// The `count` rows of references/<file> whose first column is `function`; throws when the
// file does not open or holds another count of such rows.
inline std::vector<ReferenceRow> load_references(const std::string& file, const std::string& function,
                                                 std::size_t count) {
  std::vector<ReferenceRow> rows;
  std::ifstream in = qor::testing::open_reference("tests/probability/references/" + file);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1) continue;
    std::stringstream fields(line);
    std::string cell;
    std::getline(fields, cell, ',');
    if (cell != function) continue;
    ReferenceRow row;
    row.label = file + ":" + std::to_string(number);
    while (std::getline(fields, cell, ',')) row.values.push_back(std::strtod(cell.c_str(), nullptr));
    rows.push_back(row);
  }
  qor::testing::require_rows(rows.size(), count, file + " " + function);
  return rows;
}

// |actual - expected| <= tolerance·|expected| (absolute when expected is 0).
inline ::testing::AssertionResult close_relative(double actual, double expected, double tolerance) {
  double scale = expected == 0.0 ? 1.0 : std::fabs(expected);
  double error = std::fabs(actual - expected) / scale;
  if (error <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "actual " << std::setprecision(17) << actual << " expected " << expected
                                       << " relative error " << error << " > " << tolerance;
}

// Tolerance for the complement log(1 - e^L) of a directly computed log tail L: its
// relative error is the absolute error of L, so the tolerance grows with |L|.
inline double complement_tolerance(double tolerance, double log_direct) {
  return tolerance * std::fmax(1.0, std::fabs(log_direct));
}
