// The library's printed tables of one run, written through the module's table manager when
// the module hands one over (NLPRINT): the parameters at the start, the iteration history
// (one row per reported iteration, streamed while the run goes on), the results, the
// convergence status and the parameters at the end. The NLOPTIONS printing options choose
// which of them appear (PrintLevel). Without a manager nothing is written.
#pragma once

#include <cstdint>
#include <vector>

#include "box_constraints.h"
#include "evaluator.h"
#include "parameter_map.h"
#include "run_monitor.h"
#include "table_client.h"

class RunTables {
 public:
  // x, g and the box are the techniques'; the tables show the module's parameters and their
  // gradient through the map, and the bounds in the module's units (a linked parameter's bound
  // on its value plus its partner's times the link's weight).
  RunTables(const BridgeOutput& output, const OptionChoices& options, int technique, const Box& box,
            const Evaluator& evaluator, const ParameterMap& map);

  // The parameters at the evaluated start (g empty when the technique has no gradient).
  void write_start(const Vector& x, const Vector& g);
  // Begins the iteration history; its rows follow from add_iteration.
  void open_history();
  // One row of the history: iterate k with its objective and gradient (null: none).
  void add_iteration(long k, const Vector& x, double f, const Vector* g);
  // Ends the history when it is open.
  void close_history();
  // The results, the convergence status and the parameters at the end of the run.
  void write_end(const RunOutcome& outcome, long iterations, const Vector& x, double f, const Vector& g,
                 const char* failure_text);

 private:
  bool shows(PrintLevel level) const { return client_.active() && level_ >= level; }
  std::int32_t active_bounds(const Vector& x, const Vector* g) const;
  double max_gradient(const Vector& x, const Vector* g) const;
  void write_parameters(const char* name, const char* title, const Vector& x, const Vector& g);

  TableClient client_;
  PrintLevel level_;
  bool history_parameters_;
  int technique_;
  const Box& box_;
  const Evaluator& evaluator_;
  const ParameterMap& map_;
  bool history_open_ = false;
  double previous_objective_ = 0;
  // Bound buffers of the history row.
  std::int32_t iteration_ = 0, evaluations_ = 0, bounds_ = 0;
  double objective_ = 0, change_ = 0, gradient_ = 0;
  std::vector<double> parameters_;
};

// The option name of a technique code ("QUANEW", ...), or "UNKNOWN".
const char* technique_name(int technique);
