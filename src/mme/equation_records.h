// Access to the usable-observation records and the matrix objects while the mixed-model
// equations are assembled: resetting UTDATA, reading its records into buffers sized for the
// longest, and the one way a failed matrix call is reported and ends the step.
#pragma once

#include <cstdint>
#include <vector>

#include "host/step_codes.h"
#include "qor/abi/matrix_extension.h"

struct GroupWork;

// mx_add_element(m, i, j, v, 1) with i <= j; a failure ends the step.
void add_matrix_element(qor::abi::MatrixObject* m, std::int32_t i, std::int32_t j, double v);

// mx_finish(m, missing); a failure ends the step.
void finish_matrix(qor::abi::MatrixObject* m);

// mx_set_order(m, n, n), which empties m; a failure ends the step.
void set_matrix_order(qor::abi::MatrixObject* m, std::int32_t n);

// One usable-observation record: L entries (column, value), the response, the weight and the
// repeated level. The buffers hold at least p + q + 2 and L_max + 2 entries.
struct EquationRecord {
  std::int32_t status = 0;
  std::int32_t entries = 0;
  std::vector<std::int32_t> columns;
  std::vector<double> values;

  double response() const { return values[static_cast<std::size_t>(entries)]; }
  double weight() const { return values[static_cast<std::size_t>(entries) + 1]; }
  std::int32_t repeated_level() const { return columns[static_cast<std::size_t>(entries) + 1]; }
};

// Buffers for one record of the state's BY group.
EquationRecord make_equation_record(const GroupWork& work);

// Rewinds UTDATA to its first record: a missing file is reported, a failed reset through
// host_report_status; both end the step with kStatusAfterError.
void rewind_usable_records(GroupWork& work);

// Reads the next UTDATA record into `record`; returns its status.
std::int32_t read_usable_record(const GroupWork& work, EquationRecord* record);
