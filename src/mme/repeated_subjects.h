// The usable records of a model with a REPEATED structure, read subject by subject and group
// by group, each subject with the inverse of its R block (the group's inverse when it has
// every repeated level in order, else the group block restricted to its levels and inverted).
// The solve over the data makes one reader per solve and one visit per product.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mme/cov_block_inverse.h"
#include "mme/equation_records.h"

#include "state/fit_context.h"

// One subject's records in one group, as a visit sees them.
struct SubjectRecords {
  const EquationRecord* records;  // `count` records in file order
  std::int32_t count;
  const double* r_inverse;        // count x count, lower triangle by rows
  const double* root_weights;     // sqrt(w) per record under WEIGHT, else 1
};

class RepeatedSubjects {
 public:
  // Forms the R blocks of every REPEATED group at the fit's parameters and inverts them;
  // a failed block operation is reported as a failed matrix call and ends the step.
  explicit RepeatedSubjects(const FitContext& fit);

  // Reads the usable-observation file from its first record and calls `visit` for every
  // subject and group that has records. A subject with more records than repeated levels, a
  // level outside them or met twice is reported and ends the step.
  void visit_all(const std::function<void(const SubjectRecords&)>& visit);

 private:
  struct GroupBlock {
    std::vector<double> formed;   // the R block as formed
    std::vector<double> inverse;  // its generalized inverse
  };

  FitContext fit_;
  std::int32_t order_ = 0;  // N: levels of the repeated effect
  std::vector<GroupBlock> groups_;
  std::vector<EquationRecord> records_;
  std::vector<std::int32_t> levels_;
  std::vector<std::uint8_t> seen_;
  std::vector<double> subject_inverse_;
  std::vector<double> root_weights_;
};
