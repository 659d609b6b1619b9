// The hosted step of the constructed-effect tests (see effect_step.h): the procedure main runs
// with its real neighbours, except that the set-up and the data pass are wrapped to copy their
// results out, the fit is left out and no output manager is made.
#include "effect_step.h"

#include "design/design_description.h"
#include "entry/procedure_neighbours.h"
#include "hosted_step_harness.h"
#include "state/proc_state.h"

namespace effects_test {
namespace {

// The run being filled. The two wrappers below get no argument that leads to it, so they reach it
// through this pointer, which is set only while run_effect_step is at work; steps must therefore
// not overlap.
StepRun* g_run = nullptr;


// Copies by value, since the tests read the snapshot after the step has ended. Names are taken by
// their stored length rather than up to a terminator.
PieceSnapshot piece_snapshot(const ConstructedEffect& p) {
  PieceSnapshot s;
  if (p.name != nullptr) s.name.assign(p.name, static_cast<std::size_t>(p.name_length));
  if (p.statement_name != nullptr) s.printed_name.assign(p.statement_name, static_cast<std::size_t>(p.statement_name_length));
  s.kind = p.kind;
  s.columns = p.column_count;
  // Without a label array the list stays empty although the column count is kept; a single null
  // label becomes an empty text, so label k still belongs to column k.
  for (std::int32_t k = 0; p.labels != nullptr && k < p.column_count; ++k) {
    s.labels.emplace_back(p.labels[k] != nullptr ? std::string(p.labels[k], static_cast<std::size_t>(p.label_lengths[k])) : "");
  }
  // Knots are copied from a statement's first piece only; continuation pieces leave the list
  // empty.
  if (p.kind == kSpline && p.spline != nullptr && !p.continuation && p.spline->variable_knots != nullptr) {
    for (std::int32_t v = 0; v < p.continuous_count; ++v) {
      const double* t = p.spline->variable_knots[v];
      s.knots.emplace_back(t, t + p.spline->variable_knot_counts[v]);
    }
    s.columns_per_variable = p.spline->columns_per_variable;
  }
  if (p.kind == kPolynomial && p.polynomial != nullptr && !p.continuation) {
    const PolynomialSettings& o = *p.polynomial;
    if (o.centres != nullptr) s.centres.assign(o.centres, o.centres + o.variable_count);
    if (o.scales != nullptr) s.scales.assign(o.scales, o.scales + o.variable_count);
  }
  s.split = p.split_piece != 0;
  s.continuation = p.continuation != 0;
  s.first = p.first_piece != 0;
  s.group_first = p.group_first;
  s.split_total = p.split_total;
  s.piece_total = p.piece_total;
  s.delimiter = p.delimiter;
  return s;
}

// Runs the real set-up first and hands its result back unchanged. A group is added only when that
// result is ready, so a refused step shows up in the tests as a missing group.
SetupResult setup_and_copy(const StepOptions& options, GroupWork& work, GroupResults& results, StepStatus& status) {
  const SetupResult result = default_procedure_neighbours().setup_by_group(options, work, results, status);
  if (result != SetupResult::kReady) return result;
  GroupSnapshot g;
  g.p = work.p;
  g.q = work.q;
  const DesignDescription* d = work.designs.fixed;
  if (d != nullptr) {
    for (std::int32_t e = 0; e < d->effect_count; ++e) g.effect_names.emplace_back(d->effects[e].name != nullptr ? d->effects[e].name : "");
    for (std::int32_t k = 0; d->column_names != nullptr && k < d->column_total; ++k) g.column_names.emplace_back(d->column_names[k]);
    for (std::int32_t k = 0; k < d->piece_count; ++k) g.pieces.push_back(piece_snapshot(d->pieces[k]));
  }
  g_run->groups.push_back(std::move(g));
  return result;
}

PassResult pass_and_copy(const StepOptions& options, GroupWork& work, GroupResults& results) {
  const PassResult result = default_procedure_neighbours().run_data_pass(options, work, results);
  // Without a recorded group there is no back() to fill, and without spill files there are no rows
  // to read.
  if (result != PassResult::kDone || g_run->groups.empty() || work.spill_files == nullptr) return result;
  GroupSnapshot& g = g_run->groups.back();
  for (const hosted_test::SpillRecordCopy& r :
       hosted_test::read_spill_records(work, work.spill_files->usable_file, work.spill_records)) {
    // Turns a sparse record into two dense rows, where columns without an entry stay 0. Indexes
    // run over the fixed columns first, then the random ones: with p = 4 and q = 2, index 5 lands
    // in random[1], and an index of 6 or more is passed over.
    std::vector<double> fixed(static_cast<std::size_t>(g.p)), random(static_cast<std::size_t>(g.q));
    for (std::int32_t k = 0; r.has_entries() && k < r.entries; ++k) {
      const std::int32_t column = r.indexes[static_cast<std::size_t>(k)];
      if (column < g.p) fixed[static_cast<std::size_t>(column)] = r.values[static_cast<std::size_t>(k)];
      else if (column - g.p < g.q) random[static_cast<std::size_t>(column - g.p)] = r.values[static_cast<std::size_t>(k)];
    }
    g.fixed_rows.push_back(std::move(fixed));
    g.random_rows.push_back(std::move(random));
  }
  return result;
}

}  // namespace

std::string StepRun::message_ids() const {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += ' ';
    out += std::to_string(m.first) + "/" + std::to_string(m.second);
  }
  return out;
}

// The first column sets the number of rows, so the others need at least as many values. Values are
// written without quoting and must not contain commas or line breaks.
std::string csv_of(const std::vector<std::pair<std::string, std::vector<std::string>>>& columns) {
  std::string out;
  for (std::size_t c = 0; c < columns.size(); ++c) out += (c > 0 ? "," : "") + columns[c].first;
  out += '\n';
  const std::size_t rows = columns.empty() ? 0 : columns[0].second.size();
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) out += (c > 0 ? "," : "") + columns[c].second[r];
    out += '\n';
  }
  return out;
}

StepRun run_effect_step(const std::string& csv, const std::string& statements, const std::string& options) {
  StepRun run;
  // Must be set before the step starts, because the wrappers write the groups straight into this
  // run; only status, messages, log and file count are taken from the step's result afterwards.
  g_run = &run;
  ProcedureNeighbours neighbours = default_procedure_neighbours();
  neighbours.setup_by_group = &setup_and_copy;
  neighbours.run_data_pass = &pass_and_copy;
  hosted_test::HostedStepResult step = hosted_test::run_hosted_step(neighbours, csv, statements, options, "effects");
  run.status = step.status;
  run.messages = std::move(step.messages);
  run.log = std::move(step.log);
  run.utility_files_left = step.utility_files_left;
  // The pointer refers to a local variable and must not outlive this call.
  g_run = nullptr;
  return run;
}

}  // namespace effects_test
