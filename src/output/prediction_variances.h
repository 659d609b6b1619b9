// The variances of one observation that the OUTPUT data set needs, from the fitted BY group:
// the residual variance r (the diagonal of the observation's R block, or sigma^2), the
// marginal variance V = z'Gz + r, and the prediction variances [x; z]' C- [x; z] of the
// mixed-model equations C. Prepared once per BY group: the G blocks of every RANDOM term and
// the R blocks of every REPEATED group from the final parameters, and C- on the pattern of C
// by one selected inversion. An observation whose columns pair outside that pattern (a row
// the equations never saw) is solved through the equations instead.
#pragma once

#include <cstdint>
#include <vector>

#include "mme/equation_inverse_entries.h"

struct GroupResults;
struct GroupWork;

// The entries of one observation's design row: columns of the equations and their values,
// the fixed ones first.
struct DesignRowEntries {
  const std::int32_t* columns;
  const double* values;
  std::int32_t count;        // all entries
  std::int32_t fixed_count;  // the leading fixed-effect entries
};

class PredictionVariances {
 public:
  struct Needs {
    bool residual_variance = false;   // r
    bool marginal_variance = false;   // V
    bool prediction_variance = false; // v_c or v_m
  };

  // Prepares what `needs` asks for. A failed selected inversion is not an error: every
  // prediction variance is then solved through the equations.
  PredictionVariances(const GroupWork& work, const GroupResults& results, const Needs& needs);

  // r before the weight: the R block element at the observation's repeated slot (group x N
  // + level), or sigma^2 without REPEATED; missing when the slot is negative or unknown.
  double residual_variance(std::int32_t repeated_slot) const;

  // z'Gz over the random entries of the row; missing when a column lies outside the terms.
  double random_variance(const DesignRowEntries& row) const;

  // a' C- a for the row (with its random entries when `with_random`), in the scale of the
  // data: multiplied by sigma^2 when the equations are relative to it. Missing when it cannot
  // be computed.
  double prediction_variance(const DesignRowEntries& row, bool with_random);

 private:
  double quadratic_form_on_pattern(const DesignRowEntries& row, std::int32_t count, bool* complete) const;
  double quadratic_form_by_solve(const DesignRowEntries& row, std::int32_t count);

  const GroupWork& work_;
  std::int32_t p_ = 0;
  double scale_;                          // sigma^2 when C is relative to it, else 1; missing: none
  EquationInverseEntries c_inverse_;
  bool have_c_inverse_ = false;
  std::vector<std::vector<double>> g_blocks_;  // per (term, group), as the term stores it
  std::vector<std::int32_t> g_block_start_;    // first block of each term
  std::vector<std::vector<double>> r_blocks_;  // per REPEATED group, packed lower triangle
  std::int32_t r_order_ = 0;
  double sigma2_;
  std::vector<double> dense_row_;
};
