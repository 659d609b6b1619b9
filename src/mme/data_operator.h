// The mixed-model equations as an operator over the data: C v computed by one pass over the
// usable records plus the G-inverse blocks, never storing C, and the one pass that yields C's
// diagonal, the right-hand side and the fixed-effect cross-products. Built once per solve over
// the data; its G (and R) blocks are formed and inverted at the fit's parameters by prepare.
#pragma once

#include <cstdint>
#include <memory>

#include "mme/equation_records.h"
#include "mme/repeated_subjects.h"

#include "state/fit_context.h"

class DataOperator {
 public:
  explicit DataOperator(const FitContext& fit);

  // Forms and inverts the G blocks (as the direct solve's build does) and, with a REPEATED
  // structure, the R blocks. False when a G block is indefinite: nothing can be solved.
  bool prepare();

  // Adds the data part of C's diagonal into `diagonal`, the right-hand side into `rhs`, and,
  // when `fixed` is not null, X'WX among the fixed columns as the rows of that sparse object
  // (order p, every row with its diagonal); sums the logs of the weights into the log-weight sum. Without a REPEATED
  // `shifted_rhs` (when not null) gets the right-hand side of the response less its shift X c
  // (GroupWork::shift_coefficients).
  void accumulate_diagonal(double* diagonal, double* rhs, qor::abi::MatrixObject* fixed, double* shifted_rhs = nullptr);

  // Adds the diagonal of every G-inverse block into `diagonal`.
  void add_g_diagonal(double* diagonal) const;

  // out := C v.
  void multiply(const double* v, double* out);

 private:
  void multiply_records(const double* v, double* out);
  void multiply_subjects(const double* v, double* out);
  void multiply_g_blocks(const double* v, double* out) const;

  FitContext fit_;
  double record_scale_ = 1.0;  // 1 / e: e is 1 when the residual variance scales G-inverse, else sigma^2
  EquationRecord record_;
  std::unique_ptr<RepeatedSubjects> subjects_;
};
