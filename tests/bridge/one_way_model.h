// A dense one-way random-effects model y = mu + a_group + e behind the likelihood routines:
// the independent reference the callbacks evaluate. With H = I + gamma Z Z' (gamma the ratio
// of the group variance to sigma^2), -2 log L_R = (N-1) log(2 pi s2) + log|H| + log|1'H^-1 1|
// + y'P y / s2, P = H^-1 - H^-1 1 (1'H^-1 1)^-1 1'H^-1; profiled: s2 = y'Py/(N-1).
#pragma once

#include <string>
#include <vector>

#include "estimate/likelihood_routines.h"
#include "one_way_references.h"

// Installs the model as the likelihood routines until destroyed. Parameters: profiled, the
// ratio gamma (position 0); under NOPROFILE the group variance and sigma^2 (positions 0, 1).
class OneWayModel {
 public:
  explicit OneWayModel(const OneWayData& data);
  ~OneWayModel();
  OneWayModel(const OneWayModel&) = delete;
  OneWayModel& operator=(const OneWayModel&) = delete;

  int solves = 0;              // solve_equations calls
  int gradient_result = 0;     // what compute_gradient returns (after filling the gradient)
  int ai_result = 0;           // what compute_average_information returns
  int g_blocks_result = 0;     // what form_invert_g_blocks returns
  bool nan_objective = false;  // compute_objective leaves a NaN
  int inverse_diagonal_result = 0;  // what write_inverse_diagonal returns
  std::vector<CovarianceTermLayout> terms{{1, 1, 1, 1, 1, 0}};  // one VC term: the group variance
  std::vector<double> last_point;  // covariance parameters of the latest solve

  // Dense quantities of the latest solve (H scale).
  double y_p_y = 0, logdet_h = 0, logdet_xhx = 0, trace_pd = 0, ypdpy = 0, ypdpdpy = 0;
  std::vector<double> d_p_y;  // Z Z' P y
  std::vector<double> p_y;    // P y
  std::vector<double> p;      // P, N x N

  const OneWayData& data;
  int n() const { return static_cast<int>(data.y.size()); }
  void solve(const GroupWork& work);

 private:
  LikelihoodRoutines table_{};
};
