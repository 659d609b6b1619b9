// Iteration bookkeeping of a run: publishes each iterate to the shared state and calls the
// module's per-iteration report (iteration 0 included), then applies the convergence criteria
// in a fixed order and the iteration and time limits.
#pragma once

#include <array>

#include "box_constraints.h"
#include "evaluator.h"

class RunTables;

// How a technique ended.
struct RunOutcome {
  int code = kRunConverged;
  const char* criterion = nullptr;  // name of the satisfied criterion
  double criterion_value = 0;       // its threshold
  bool all_on_bounds = false;       // every free parameter held on a bound
  bool no_iterations = false;       // the run did no iteration by request (NONE, MAXITER=0)
};

// What the criteria of one iteration look at. Pointers may be null where a technique has no
// such quantity; NaN numbers likewise.
struct IterationFacts {
  const Vector* x = nullptr;
  double f = 0;
  const Vector* g = nullptr;        // gradient (null for the simplex technique)
  const Vector* x_prev = nullptr;
  double f_prev = std::numeric_limits<double>::quiet_NaN();
  const Vector* g_prev = nullptr;   // previous projected gradient (conjugate gradients)
  double newton_decrement = std::numeric_limits<double>::quiet_NaN();  // g' H^-1 g on the free set
  const Matrix* hessian = nullptr;  // for GCONV2
  double simplex_deviation = std::numeric_limits<double>::quiet_NaN();
  double simplex_size = std::numeric_limits<double>::quiet_NaN();      // relative size
};

class RunMonitor {
 public:
  RunMonitor(BridgeSession* session, LibraryContext& context, const RunSettings& settings,
             const Box& box, const Evaluator& evaluator);

  // Reports iteration 0 and tests the start. True when the run stops there.
  bool start(const IterationFacts& facts, RunOutcome& outcome);
  // Reports iteration k >= 1 and tests it. True when the run stops with `outcome`.
  bool finish_iteration(long k, const IterationFacts& facts, RunOutcome& outcome);
  // Reports iteration k without testing any criterion (the Newton steps after a technique).
  void report(long k, const IterationFacts& facts) { publish(k, facts); }
  // The printed tables that receive every reported iteration (null: none).
  void attach(RunTables* tables) { tables_ = tables; }
  // The number of the latest reported iteration.
  long last_iteration() const { return last_iteration_; }

 private:
  void publish(long k, const IterationFacts& facts);
  bool on_bounds(const IterationFacts& facts) const;
  bool test_criteria(long k, const IterationFacts& facts, RunOutcome& outcome);

  BridgeSession* session_;
  LibraryContext& context_;
  const RunSettings& settings_;
  const Box& box_;
  const Evaluator& evaluator_;
  std::array<int, 9> held_{};  // successive iterations each criterion has held
  long last_iteration_ = 0;
  RunTables* tables_ = nullptr;
};
