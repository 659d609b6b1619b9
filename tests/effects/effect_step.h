// A whole procedure step with EFFECT statements over a small CSV in a live stand-in host, with
// the module's real statement readers, set-up and data pass (no fit). After each BY group's
// set-up the fixed design's pieces (names, columns, labels, knots, centres and scales) and
// column names are copied out, after the data pass every usable row's fixed and random design
// values; at the end of the step, the utility files it left open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace effects_test {

struct PieceSnapshot {
  std::string name;
  std::string printed_name;  // on a statement's first piece
  int kind = 0;
  int columns = 0;
  std::vector<std::string> labels;
  std::vector<std::vector<double>> knots;  // per variable (SPLINE)
  int columns_per_variable = 0;
  std::vector<double> centres, scales;     // POLYNOMIAL
  bool split = false, continuation = false, first = false;
  int group_first = 0, split_total = 0, piece_total = 0;
  char delimiter = 0;
};

struct GroupSnapshot {
  int p = 0, q = 0;
  std::vector<std::string> column_names;  // the fixed design's (when built)
  std::vector<std::string> effect_names;  // the fixed design's effects
  std::vector<PieceSnapshot> pieces;
  std::vector<std::vector<double>> fixed_rows;   // per usable row: p values
  std::vector<std::vector<double>> random_rows;  // per usable row: q values
};

struct StepRun {
  int status = 0;
  std::vector<GroupSnapshot> groups;
  std::vector<std::pair<int, int>> messages;
  std::string log;
  std::size_t utility_files_left = 0;  // utility files still open when the step ended
  std::string message_ids() const;  // "174/62 856/10"
};

// Runs "proc tovarin data=obs <options>; <statements>" over `csv` (CSV text).
StepRun run_effect_step(const std::string& csv, const std::string& statements, const std::string& options = "");

// A CSV text of the named columns.
std::string csv_of(const std::vector<std::pair<std::string, std::vector<std::string>>>& columns);

}  // namespace effects_test
