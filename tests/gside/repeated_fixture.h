// A small model with a REPEATED structure (and optionally a random intercept per subject):
// layout, the equations C in the matrix extension, the usable records written to UTDATA in
// subject and group order, next to the dense model (X, Z, G, block-diagonal R) of the
// reference criterion. Subjects include one with a missing level and one out of level order.
#pragma once

#include <qor/abi/matrix_extension.h>

#include <vector>

#include "../likelihood/dense_reml_oracle.h"
#include "state/proc_state.h"
#include "state/derivative_buffers.h"
#include "mme/cov_parameter_layout.h"

struct RepeatedCase {
  const char* name;
  std::int32_t cov_type;
  std::int32_t levels;   // order of the R blocks
  std::int32_t groups;
  bool noprofile;
  bool weighted;
  bool random_intercept;
  std::vector<double> values;  // every covariance parameter but the residual variance
  std::int32_t band = kUnlimitedBand;  // UN and CHOL: diagonals of the factor
};

class RepeatedModel {
 public:
  explicit RepeatedModel(const RepeatedCase& c);
  ~RepeatedModel();

  ProcState* state() { return &state_; }
  const CovParameterLayout& layout() const { return layout_; }
  qor::abi::MatrixObject* equations() { return c_; }
  std::vector<double>& theta() { return theta_; }
  std::vector<std::uint8_t>& holds() { return holds_; }
  std::vector<double>& gradient() { return gradient_; }

  // The objective of the dense model at `theta` (profiled unless NOPROFILE).
  double reference_objective(const std::vector<double>& theta) const;
  // Central differences in the free REPEATED parameters, in order.
  std::vector<double> finite_difference_gradient() const;
  // The dense model's R (observations in record order) at `theta`, in the parameters' scale.
  Dense full_r(const std::vector<double>& theta) const;
  // A packed block of group g spread over the observations of that group's subjects, with
  // the weights applied as in R.
  Dense spread_block(const std::vector<double>& packed, int g) const;
  const Dense& x() const { return x_; }
  const Dense& z() const { return z_; }
  const std::vector<double>& y() const { return y_; }
  // Per observation, in record order: its subject, its level of the repeated effect, its group.
  const std::vector<std::int32_t>& subjects() const { return subject_; }
  const std::vector<std::int32_t>& levels() const { return level_; }
  const std::vector<std::int32_t>& groups() const { return group_; }

 private:
  Dense full_g(const std::vector<double>& theta) const;

  RepeatedCase case_;
  CovParameterLayout layout_;
  Dense x_, z_;
  std::vector<double> y_, weights_;
  std::vector<std::int32_t> subject_, level_, group_;
  std::vector<std::int32_t> counts_;
  HostExtension* ext_ = nullptr;
  qor::abi::MatrixContext* ctx_ = nullptr;
  qor::abi::MatrixObject* c_ = nullptr;
  std::vector<double> theta_, solution_, gradient_;
  std::vector<std::uint8_t> holds_;
  SpillFiles files_{};
  DerivativeBuffers buffers_{};
  ProcState state_{};
};
