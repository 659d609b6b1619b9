// A variance-component model held densely (X, Z in the equations' column order, y, weights)
// and put on a procedure state the way an evaluation leaves it: Henderson's equations loaded
// into the matrix extension's sparse object, solved, the diagonal of C-inverse written, the
// residual variance profiled and the objective computed. The derivative tests perturb it.
#pragma once

#include <memory>
#include <vector>

#include "dense_reml_oracle.h"
#include "state/proc_state.h"
#include "state/derivative_buffers.h"
#include "state/parameter_block.h"
#include "mme/cov_parameter_layout.h"
#include "one_way_references.h"
#include "qor/abi/matrix_extension.h"

struct VcTerm {
  std::vector<int> effect_columns;  // columns of each effect within one subject
  int subject_count = 1;
};

struct VcData {
  Dense x;                    // N x p
  Dense z;                    // N x q, term by term, subject by subject, effect by effect
  std::vector<double> y;
  std::vector<double> w;      // empty: unweighted
  std::vector<VcTerm> terms;
};

// Built-in small data sets: "oneway" (one unbalanced random intercept), "crossed" (two
// terms), "subjects" (intercept and slope per subject, SUBJECT=), each with a covariate.
VcData vc_data(const std::string& name, bool weighted);

// A one-way reference data set as a dense problem: an intercept and one random intercept.
VcData one_way_problem(const OneWayData& data);

// The one-way references that the bridge tests keep (tests/bridge/references).
inline std::vector<OneWayData> one_way_references() { return load_one_way_references(); }

class VcProblem {
 public:
  VcProblem(const VcData& data, bool noprofile);
  ~VcProblem();
  VcProblem(const VcProblem&) = delete;
  VcProblem& operator=(const VcProblem&) = delete;

  // Holds parameter k (before the first evaluation).
  void hold(int k);
  // Parameters the derivatives cover, in the optimizer's scale (ratios when profiled).
  int parameter_count() const { return layout_.derivative_count; }
  int free_count() const { return block_.free_count; }
  // Assembles and solves the equations at `theta` (parameter_count values) and returns the
  // objective -2 log L_R. The residual variance is profiled unless NOPROFILE.
  double evaluate(const std::vector<double>& theta);

  ProcState& state() { return *state_; }
  const CovParameterLayout& layout() const { return layout_; }
  std::vector<double> gradient() const { return gradient_; }
  std::vector<double> ai() const { return ai_; }
  // Writes the usable-observation file of the data (needs a live host).
  void write_spill_file();

  // Dense expected information y'P V_i P V_j P y of the free parameters at the last
  // evaluated point (derivatives of V in the optimizer's scale), packed by rows; profiled,
  // with the residual variance profiled out of it (the Schur complement of its row).
  std::vector<double> dense_average_information() const;

  const VcData data;

 private:
  void assemble(const std::vector<double>& relative_variances);

  std::unique_ptr<ProcState> state_;
  CovParameterLayout layout_;
  HostExtension* extension_ = nullptr;
  qor::abi::MatrixContext* context_ = nullptr;
  qor::abi::MatrixObject* c_ = nullptr;
  qor::abi::MatrixObject* zz_ = nullptr;
  std::vector<double> theta_, solution_, rhs_, diagonal_, gradient_, ai_, free_values_;
  std::vector<std::uint8_t> held_;
  ParameterBlock block_{};
  DerivativeBuffers buffers_{};
  SpillFiles files_{};
};
