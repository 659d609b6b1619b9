// A whole procedure step over a small CSV in a live stand-in host, with the module's real
// statement readers, set-up and data pass. After each BY group's set-up and data pass the
// layout, the counts and every record of the utility files are copied out for the tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace setup_test {

struct Record {
  std::int32_t status = 0;
  std::vector<std::int32_t> columns;
  std::vector<double> values;
  std::int32_t fixed_count = 0;
  std::int32_t level = 0;  // repeated level
  double response = 0;
  double weight = 0;
};

struct TermCounts {
  std::int32_t t = 0, subjects = 0, groups = 0;
  std::int64_t first_column = 0;  // equation column of its first random column
  std::int32_t first_param = 0, param_count = 0;
  bool operator==(const TermCounts&) const = default;
};

struct GroupSnapshot {
  std::int32_t p = 0, q = 0, order_c = 0, subjects = 0;
  std::int32_t total = 0, random_params = 0, repeated_params = 0, held = 0;
  std::int32_t residual_index = 0, derivative_count = 0;
  bool noprofile = false;
  int residual_scale = 0;
  std::vector<std::string> names;
  std::vector<TermCounts> terms;
  bool has_repeated = false;
  TermCounts repeated;
  std::vector<std::int32_t> held_flags;
  bool has_c = false, has_xx = false, has_zz = false, has_rhs = false;
  std::int32_t c_fixed_columns = -1;
  // Filled after the data pass.
  bool passed = false;
  std::int64_t read = 0, used = 0;
  std::int32_t max_row_length = 0;
  std::vector<std::int32_t> repeated_counts;
  std::vector<Record> usable, all;
};

// What a BY group's set-up left in the group's record of one RANDOM statement.
struct StatementTerm {
  std::int32_t t = 0, subjects = 0, groups = 0, columns = 0, per_group = 0, params = 0;
  bool has_values = false, has_names = false;
  bool operator==(const StatementTerm&) const = default;
};

inline void PrintTo(const StatementTerm& s, std::ostream* os) {
  *os << "{t " << s.t << ", subjects " << s.subjects << ", groups " << s.groups << ", columns " << s.columns
      << ", per group " << s.per_group << ", params " << s.params << (s.has_values ? ", values" : "")
      << (s.has_names ? ", names" : "") << "}";
}

struct StepRun {
  int status = 0;
  std::vector<GroupSnapshot> groups;  // one per BY group that was set up
  // Per BY group whose set-up ran, ready or skipped: the RANDOM statements' records.
  std::vector<std::vector<StatementTerm>> statement_terms;
  std::vector<std::pair<int, int>> messages;
  std::string log;
};

// Runs "proc tovarin data=obs <options>; <statements>" over `csv`; with `all_records` the step
// keeps the all-observation file as an OUTPUT statement would.
StepRun run_step(const std::string& csv, const std::string& statements, bool all_records = false,
                 const std::string& options = "");

bool has_message(const StepRun& run, int set, int number);

}  // namespace setup_test
