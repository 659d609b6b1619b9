// Every evaluation of a run goes through here: the trial point is written into the problem's
// free values and the module's callback is called. A non-zero code or a non-finite objective,
// gradient or Hessian is a failed evaluation, which the caller must never accept. Gradients
// and Hessians the module does not supply are formed by finite differences of its callbacks.
// The function-call and time limits stop the run by throwing RunStop. A point asked again right
// after its callback succeeded is served from that callback's values.
#pragma once

#include <chrono>

#include "box_constraints.h"
#include "dense_algebra.h"
#include "library_context.h"
#include "optimizer_settings.h"

// Thrown inside a run when a limit ends it; caught by the run driver only.
struct RunStop {
  int code;
};

enum class EvaluationKind { Objective = 0, Gradient = 1, Hessian = 2 };

using RunClock = std::chrono::steady_clock;

class Evaluator {
 public:
  Evaluator(BridgeSession* session, LibraryContext& context, const RunSettings& settings,
            const Box& box, RunClock::time_point start);

  bool has_gradient() const { return callbacks_.objective_gradient != nullptr; }
  bool has_hessian() const { return callbacks_.objective_hessian != nullptr; }
  EvaluationKind richest() const;

  // The objective at x. False for a failed evaluation.
  bool objective(const Vector& x, double& f);
  // The objective and gradient at x.
  bool gradient(const Vector& x, double& f, Vector& g);
  // The objective, gradient and Hessian at x.
  bool hessian(const Vector& x, double& f, Vector& g, Matrix& h);
  // The closing call at the solution with the richest installed callback, unless the latest
  // call already was that call at x. Not subject to the limits.
  bool final_call(const Vector& x);
  // Seconds since the run started.
  double elapsed() const;
  // Callback calls of the run so far, of one kind or of all kinds.
  long calls(EvaluationKind kind) const { return calls_by_kind_[static_cast<int>(kind)]; }
  long calls() const { return calls_; }
  // From here on MAXFUNC and MAXTIME apply (the start of a run is always evaluated).
  void enforce_limits() { limits_enforced_ = true; }

 private:
  bool call(BridgeCallback callback, EvaluationKind kind, const Vector& x, double& f, bool limited);
  bool read_gradient(Vector& g) const;
  bool difference_gradient(const Vector& x, double f, Vector& g);
  bool difference_hessian_from_gradients(const Vector& x, const Vector& g, Matrix& h);
  bool difference_hessian_from_values(const Vector& x, double f, Matrix& h);
  double step_for(std::size_t i, const Vector& x, double relative) const;

  BridgeSession* session_;
  LibraryContext& context_;
  const BridgeCallbacks callbacks_;
  const RunSettings& settings_;
  const Box& box_;
  RunClock::time_point start_;
  long calls_ = 0;
  long calls_by_kind_[3] = {0, 0, 0};
  // What the latest callback returned, when it succeeded: asked again at the same point with
  // no richer kind, the values are served from here without a callback.
  bool reuse(EvaluationKind kind, const Vector& x, double& f, Vector* g, Matrix* h) const;
  EvaluationKind last_kind_ = EvaluationKind::Objective;
  Vector last_x_;
  bool last_ok_ = false;
  double last_f_ = 0;
  Vector last_g_;
  Matrix last_h_;
  bool limits_enforced_ = false;
};
