// The tables of one run (see run_tables.h). Names, columns and texts:
//   OptStart, OptEnd   Parameter, Estimate, Gradient, LowerBound, UpperBound (OptStart only)
//   OptIterHistory     Iteration, Evaluations, ActiveBounds, Objective, Change, MaxGradient
//                      [, Parm1..Parmn]
//   OptResults         Description, Value
//   OptConvergence     Status (the run code), Reason
#include "run_tables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns the progress and outcome of a run into rows sent through one TableClient. Each table goes
// through the same sequence: begin, define columns over the addresses of variables, bind, then set
// those variables and call add_row for each row, and end. The history binds member fields because
// its rows arrive over many calls, while the other tables bind locals of the method that writes
// them. The client tracks a single current table, so write_end closes the history before it begins
// another. Parameters, bounds and gradients are converted from the techniques' scale to the
// module's units on the way out.
constexpr int kReasonWidth = 120;
// The longest description, "Max Abs Gradient Element", has 24 characters and so gets 8 trailing
// blanks; a text over 32 would be cut by fill_text.
constexpr int kDescriptionWidth = 32;

std::string name_field(const char* text, std::int32_t length) {
  // The stated length is only an upper limit: it is forced into 0 to 32, and strnlen stops earlier
  // at a null byte. A length of 40 reads at most 32 characters, and a negative one gives an empty
  // name.
  const std::size_t n = static_cast<std::size_t>(std::clamp(length, std::int32_t{0}, std::int32_t{32}));
  return std::string(text, strnlen(text, n));
}

// "Stat.Tovarin." from the names the module writes into the output record.
std::string template_prefix(const BridgeOutput& output) {
  return name_field(output.product_name, output.product_name_length) + "." +
         name_field(output.procedure_name, output.procedure_name_length) + ".";
}

// Infinities count as having no value too, so an infinite bound is shown as missing.
double or_missing(double value) { return std::isfinite(value) ? value : table_missing_value(); }

// Saturates instead of wrapping: a count of 3000000000 becomes 2147483647 and a negative one
// becomes 0.
std::int32_t as_count(long value) {
  return static_cast<std::int32_t>(std::clamp<long>(value, 0, INT32_MAX));
}

// The result is padded with blanks and has no terminating null, so its reader must be given the
// width. Longer text is cut at the width.
void fill_text(char* buffer, int width, const char* text) {
  std::memset(buffer, ' ', static_cast<std::size_t>(width));
  const std::size_t n = std::min(std::strlen(text), static_cast<std::size_t>(width));
  std::memcpy(buffer, text, n);
}

// The reason of the convergence status for a run code.
std::string reason_of(const RunOutcome& outcome, const char* failure_text) {
  // For a negative code the caller's specific text wins over the fixed sentences below; the
  // default case also uses it for codes the switch does not list.
  if (outcome.code < 0 && failure_text != nullptr) return failure_text;
  switch (outcome.code) {
    case kRunConverged: {
      // These two flags are tested before the criterion, so a run that sets one of them reports it
      // even if a criterion name is present.
      if (outcome.all_on_bounds) return "Every free parameter is held on a bound.";
      if (outcome.no_iterations) return "No iteration was done, as requested.";
      if (outcome.criterion == nullptr) return "Converged.";
      char text[96];
      std::snprintf(text, sizeof text, "%s convergence criterion satisfied (%g).", outcome.criterion,
                    outcome.criterion_value);
      return text;
    }
    case kRunIterationLimit: return "The iteration limit was reached.";
    case kRunFunctionLimit: return "The limit on function calls was reached.";
    case kRunTimeLimit: return "The time limit was reached.";
    case kRunLineSearchFailed: return "The line search found no acceptable step.";
    case kRunTrustRegionFailed: return "The trust region shrank without a better point.";
    case kRunNoProgress: return "No step lowers the objective.";
    case kRunStartFailed: return "The starting point could not be evaluated.";
    case kRunSingularHessian: return "No ridge makes the Hessian positive definite.";
    case kRunFinalEvaluationFailed: return "The closing evaluation at the solution failed.";
    default: return failure_text != nullptr ? failure_text : "The run failed.";
  }
}

}  // namespace

const char* technique_name(int technique) {
  switch (technique) {
    case kTechniqueNone: return "NONE";
    case kTechniqueTrustRegion: return "TRUREG";
    case kTechniqueNewtonRaphson: return "NEWRAP";
    case kTechniqueNewtonRidge: return "NRRIDG";
    case kTechniqueDoubleDogleg: return "DBLDOG";
    case kTechniqueQuasiNewton: return "QUANEW";
    case kTechniqueConjugateGradient: return "CONGRA";
    case kTechniqueNelderMead: return "NMSIMP";
    default: return "UNKNOWN";
  }
}

// PrintLevel::None passes a null manager, which keeps the client inactive and makes every table
// method return without writing. The box, evaluator and map are held by reference and must outlive
// this object.
RunTables::RunTables(const BridgeOutput& output, const OptionChoices& options, int technique, const Box& box,
                     const Evaluator& evaluator, const ParameterMap& map)
    : client_(options.print == PrintLevel::None ? nullptr : output.table_manager, template_prefix(output)),
      level_(options.print),
      history_parameters_(options.history_parameters),
      technique_(technique),
      box_(box),
      evaluator_(evaluator),
      map_(map) {}

std::int32_t RunTables::active_bounds(const Vector& x, const Vector* g) const {
  std::int32_t count = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // With a gradient the box decides whether the bound is active; without one, merely lying on or
    // beyond a bound counts.
    const bool held = g != nullptr ? box_.is_active(i, x, *g) : (x[i] <= box_.lower[i] || x[i] >= box_.upper[i]);
    if (held) ++count;
  }
  return count;
}

double RunTables::max_gradient(const Vector& x, const Vector* g) const {
  if (g == nullptr || g->size() != x.size()) return table_missing_value();
  Vector projected = box_.projected_gradient(x, *g);
  // A technique value is the module value times the scale, so by the chain rule the gradient is
  // multiplied by it: 0.5 with scale 4 becomes 2. Projection comes first because it needs x and
  // the gradient in the box's own scale.
  for (std::size_t i = 0; i < projected.size(); ++i) projected[i] *= map_.scale(i);
  return or_missing(max_abs(projected));
}

void RunTables::write_parameters(const char* name, const char* title, const Vector& x, const Vector& g) {
  // The table name selects the layout: only OptStart gets the two bound columns.
  const bool with_bounds = std::strcmp(name, "OptStart") == 0;
  std::int32_t parameter = 0;
  // The columns keep the addresses of these locals, so they must stay in scope until the last
  // add_row.
  double estimate = 0, gradient = 0, lower = 0, upper = 0;
  if (!client_.begin(name, title, false)) return;
  client_.int_column("Parameter", "Parameter", &parameter);
  client_.double_column("Estimate", "Estimate", &estimate);
  client_.double_column("Gradient", "Gradient", &gradient);
  if (with_bounds) {
    client_.double_column("LowerBound", "Lower Bound", &lower);
    client_.double_column("UpperBound", "Upper Bound", &upper);
  }
  if (!client_.bind()) return;
  const Vector values = map_.module_point(x);
  // A gradient of another size, such as the empty one of a technique without gradients, leaves
  // this vector empty, and each row then shows a missing gradient.
  const Vector gradients = g.size() == x.size() ? map_.module_gradient(g) : Vector{};
  for (std::size_t i = 0; i < x.size(); ++i) {
    parameter = static_cast<std::int32_t>(i + 1);
    estimate = values[i];
    gradient = i < gradients.size() ? or_missing(gradients[i]) : table_missing_value();
    // Bounds are divided by the scale, the reverse of the gradient: a bound of 8 with scale 4 is
    // shown as 2.
    lower = or_missing(box_.lower[i] / map_.scale(i));
    upper = or_missing(box_.upper[i] / map_.scale(i));
    // A failed row has already made the client inactive, so end() would do nothing here.
    if (!client_.add_row()) return;
  }
  client_.end();
}

void RunTables::write_start(const Vector& x, const Vector& g) {
  if (shows(PrintLevel::Standard)) write_parameters("OptStart", "Parameters at the Start", x, g);
}

void RunTables::open_history() {
  if (!shows(PrintLevel::Short)) return;
  const std::string title = std::string("Iteration History (") + technique_name(technique_) + ")";
  if (!client_.begin("OptIterHistory", title, true)) return;
  client_.int_column("Iteration", "Iteration", &iteration_);
  client_.int_column("Evaluations", "Evaluations", &evaluations_);
  client_.int_column("ActiveBounds", "Active Bounds", &bounds_);
  client_.double_column("Objective", "Objective", &objective_);
  client_.double_column("Change", "Change", &change_);
  client_.double_column("MaxGradient", "Max Abs Gradient", &gradient_);
  if (history_parameters_) {
    // Sized before the columns are defined, since they take the addresses of the elements.
    // Resizing the vector afterwards could leave the host with dangling pointers.
    parameters_.assign(box_.size(), 0.0);
    std::vector<std::string> names;  // the host copies the names as the columns are defined
    for (std::size_t i = 0; i < parameters_.size(); ++i) names.push_back("Parm" + std::to_string(i + 1));
    for (std::size_t i = 0; i < parameters_.size(); ++i)
      client_.double_column(names[i].c_str(), names[i].c_str(), &parameters_[i]);
  }
  // Stays false if any step above failed, which turns add_iteration and close_history into no-ops.
  history_open_ = client_.bind();
}

void RunTables::add_iteration(long k, const Vector& x, double f, const Vector* g) {
  if (!history_open_ || !client_.active()) return;
  iteration_ = as_count(k);
  evaluations_ = as_count(evaluator_.calls());
  bounds_ = active_bounds(x, g);
  objective_ = or_missing(f);
  // A decrease is positive: going from 10 to 7.5 shows 2.5. Iteration 0 has no predecessor, so its
  // change is missing.
  change_ = k == 0 ? table_missing_value() : or_missing(previous_objective_ - f);
  gradient_ = max_gradient(x, g);
  // Writes into the existing elements, so the addresses bound by open_history stay valid.
  if (!parameters_.empty() && parameters_.size() == x.size()) map_.module_point(x, parameters_.data());
  // Keeps the raw value, so after an objective that is not finite the next row's change is missing
  // as well.
  previous_objective_ = f;
  client_.add_row();
}

void RunTables::close_history() {
  if (!history_open_) return;
  // Cleared before end() so that a second close, such as the one in write_end, does nothing.
  history_open_ = false;
  client_.end();
}

void RunTables::write_end(const RunOutcome& outcome, long iterations, const Vector& x, double f, const Vector& g,
                          const char* failure_text) {
  close_history();
  if (!shows(PrintLevel::Summary)) return;
  // A null pointer makes the helpers fall back to the plain bound comparison and a missing maximum
  // gradient.
  const Vector* gradient = g.size() == x.size() && !g.empty() ? &g : nullptr;
  char description[kDescriptionWidth];
  double value = 0;
  const std::string title = std::string("Optimization Results (") + technique_name(technique_) + ")";
  if (client_.begin("OptResults", title, false)) {
    client_.char_column("Description", "Description", description, kDescriptionWidth);
    client_.double_column("Value", "Value", &value);
    if (client_.bind()) {
      // The figures are all taken before the first row is sent; the loop only copies them into the
      // two bound buffers.
      const std::array<std::pair<const char*, double>, 8> rows{{
          {"Iterations", static_cast<double>(iterations)},
          {"Evaluations", static_cast<double>(evaluator_.calls())},
          {"Objective Evaluations", static_cast<double>(evaluator_.calls(EvaluationKind::Objective))},
          {"Gradient Evaluations", static_cast<double>(evaluator_.calls(EvaluationKind::Gradient))},
          {"Hessian Evaluations", static_cast<double>(evaluator_.calls(EvaluationKind::Hessian))},
          {"Active Bounds", static_cast<double>(active_bounds(x, gradient))},
          {"Objective Function", or_missing(f)},
          {"Max Abs Gradient Element", max_gradient(x, gradient)},
      }};
      bool ok = true;
      for (const auto& [text, number] : rows) {
        if (!ok) break;
        fill_text(description, kDescriptionWidth, text);
        value = number;
        ok = client_.add_row();
      }
      if (ok) client_.end();
    }
  }
  // The column needs the address of a 32-bit integer that lives until the row is added, hence the
  // local copy.
  std::int32_t status = outcome.code;
  char reason[kReasonWidth];
  fill_text(reason, kReasonWidth, reason_of(outcome, failure_text).c_str());
  if (client_.begin("OptConvergence", "Convergence Status", false)) {
    client_.int_column("Status", "Status", &status);
    client_.char_column("Reason", "Reason", reason, kReasonWidth);
    if (client_.bind() && client_.add_row()) client_.end();
  }
  // After a failed start there is no evaluated point to show, so the closing parameter table is
  // left out.
  if (shows(PrintLevel::Standard) && outcome.code != kRunStartFailed)
    write_parameters("OptEnd", "Parameters at the End", x, g);
}
