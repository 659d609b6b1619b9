// A small mixed model with one RANDOM term, laid out, with its G block objects and the
// equations C loaded into the matrix extension and solved; the dense model (X, Z, G) beside it
// for the reference criterion. Used by the dense G-term gradient tests.
#pragma once

#include <qor/abi/matrix_extension.h>

#include <memory>
#include <vector>

#include "../likelihood/dense_reml_oracle.h"
#include "state/proc_state.h"
#include "mme/cov_parameter_layout.h"

enum class ZColumns { powers, indicators };  // x^k, or observation j in column j % t

struct RandomTermCase {
  const char* name;
  std::int32_t cov_type;
  std::int32_t t;
  std::int32_t groups;
  std::vector<double> values;  // every group's parameters, group after group
  ZColumns columns = ZColumns::powers;
  std::int32_t band = kUnlimitedBand;  // UN and CHOL: diagonals of the factor
};

struct ModelData {
  Dense x;
  std::vector<double> y;
  std::vector<std::int32_t> subject;  // per observation
  std::vector<std::int32_t> group;    // per observation
  std::vector<double> covariate;      // per observation
};

// Observations of `subjects` subjects (4 to 7 each), X = [1, x], a response with a subject
// effect; observation j of a subject belongs to group j % groups.
ModelData make_model_data(std::int32_t subjects, std::int32_t groups);

// The full G (q x q) of a term from the whole parameter vector, by the textbook matrices.
Dense full_g(const CovTermLayout& term, const std::vector<double>& theta);
// The Z of a term for the data.
Dense full_z(const CovTermLayout& term, const ModelData& d, ZColumns columns);

// Equations and state of one parameter point.
class RandomTermModel {
 public:
  // noprofile: the G parameters are absolute and the residual variance is the last parameter,
  // which scales G-inverse in C (`residual_scales_g`; else C = W'W / residual + G-inverse, as
  // with a REPEATED structure); otherwise they are ratios and sigma^2 is profiled.
  RandomTermModel(const RandomTermCase& c, std::int32_t subjects, bool noprofile, double residual,
                  bool residual_scales_g = true);
  ~RandomTermModel();

  ProcState* state() { return &state_; }
  const ProcState* state() const { return &state_; }
  const CovParameterLayout& layout() const { return layout_; }
  const ModelData& data() const { return data_; }
  qor::abi::MatrixObject* equations() { return c_; }
  std::vector<double>& theta() { return theta_; }
  std::vector<std::uint8_t>& holds() { return holds_; }
  // The objective of the dense model at `theta` (profiled when the model is profiled).
  double reference_objective(const std::vector<double>& theta) const;
  // Rewrites C's values on its pattern as the data part [X Z]'[X Z] (no G-inverse) and gives the
  // state the right-hand side [X Z]'y and y'y: where the relative-factor form starts.
  void load_data_part();

 private:
  RandomTermCase case_;
  bool noprofile_;
  ModelData data_;
  CovParameterLayout layout_;
  HostExtension* ext_ = nullptr;
  qor::abi::MatrixContext* ctx_ = nullptr;
  qor::abi::MatrixObject* c_ = nullptr;
  std::vector<qor::abi::MatrixObject*> blocks_;
  std::vector<double> theta_;
  std::vector<double> solution_;
  std::vector<double> rhs_;
  std::vector<std::uint8_t> holds_;
  ProcState state_{};
};

// Central differences of the reference objective in every free parameter, in order.
std::vector<double> finite_difference_gradient(const RandomTermModel& m, std::vector<double> theta,
                                               const std::vector<std::uint8_t>& holds);
