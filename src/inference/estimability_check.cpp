// Estimability of every row the result tables will print, decided while the fit is prepared:
// the fixed rows of each ESTIMATE and CONTRAST statement, each LS-mean and each LS-means
// difference. Rows are tested against the estimability basis when the group has one, else by
// the X'X object. Also fixes the control level of each effect's differences and the ANOM
// average, and turns off, with a message, what this group's data cannot give.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "design/design_description.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/coefficient_rows.h"
#include "inference/estimability.h"
#include "inference/lsmeans_differences.h"
#include "inference/lsmeans_preparation.h"
#include "inference/statement_work.h"
#include "inference/typed_level_values.h"
#include "mme/equation_records.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/matrix_extension.h"
#include "host/message_names.h"
#include "state/step_options.h"
#include "state/group_work.h"
#include "state/step_status.h"

namespace {
constexpr std::int32_t kEstimabilityMode = 'A';

void issue_text(std::int32_t number, const char* text) {
  host_issue_message(kCatalog, number, static_cast<int>(std::strlen(text)), text);
}

// Tests `rows` rows of p coefficients; flags (may be null only without a basis) get one
// int each. Returns the number of rows that are not estimable.
struct RowTester {
  const EstimabilityBasis* basis;
  qor::abi::MatrixObject* xx;
  std::int32_t p;

  std::int32_t test(const double* l, std::int32_t rows, double tolerance, std::int32_t* flags) const {
    if (rows <= 0) return 0;
    if (basis != nullptr && basis->h != nullptr) return check_estimable_rows(l, rows, p, basis, tolerance, flags);
    std::int32_t count = 0;
    const std::int32_t code =
        xx == nullptr || xx->methods == nullptr || xx->methods->mx_estimability == nullptr
            ? qor::abi::kMatrixMissing
            : xx->methods->mx_estimability(xx, l, rows, tolerance, &count, flags, kEstimabilityMode);
    if (code != 0) end_step_on_matrix_code(code);
    return count;
  }
};

std::int32_t statement_rows(const EstimateStatement& s) { return s.kind == 'e' ? s.row_count : s.fixed_row_count; }

// The label of ESTIMATE row r for messages ("row 2" when it has none).
std::string row_label(const EstimateStatement& s, std::int32_t r) {
  if (s.labels != nullptr && s.label_lengths != nullptr && s.label_lengths[r] > 0)
    return std::string(s.labels[r], static_cast<std::size_t>(s.label_lengths[r]));
  return "row " + std::to_string(r + 1);
}

// A term of row r that gives its effect fewer coefficients than the effect has columns (the
// usual reason a row is not estimable): its effect, and the counts given and needed. False
// when every term of the row gives all of them.
struct ShortTerm {
  const ModelEffect* effect = nullptr;
  std::int32_t given = 0, levels = 0;
};
bool find_short_term(const LRowRequest& request, std::int32_t r, ShortTerm* out) {
  const std::int32_t first = r > 0 ? std::min(request.row_ends[r - 1], request.term_count) : 0;
  const std::int32_t end = request.row_ends != nullptr ? std::min(request.row_ends[r], request.term_count) : request.term_count;
  for (std::int32_t term = first; term < end; ++term) {
    const ModelEffect& effect = request.design->effects[request.effect_indexes[term]];
    const std::int32_t given = request.coefficient_ends[term] - (term > 0 ? request.coefficient_ends[term - 1] : 0);
    if (effect.column_count <= 0 || given >= effect.column_count || effect.piece_count > 0) continue;
    *out = {&effect, given, effect.column_count};
    return true;
  }
  return false;
}

void check_statement(GroupWork& work, StepStatus& status, const RowTester& tester,
                     const EstimateStatement& s, EstimateStatementWork& w) {
  const DesignDescription* fixed = work.designs.fixed;
  LRowRequest request;
  request.design = fixed;
  request.term_count = s.fixed_effect_count;
  request.coefficient_ends = s.fixed_group_ends;
  request.coefficient_end_count = s.fixed_group_count;
  request.coefficients = s.fixed_coefficients;
  request.rows = statement_rows(s);
  request.row_ends = s.fixed_row_ends;
  request.fill_in = true;
  request.levels = &work.levelization;
  bool long_list = false;
  request.long_list = &long_list;
  resolve_effect_terms(&request, s.fixed_effects, s.fixed_effect_count);
  const std::int32_t last = s.fixed_effect_count > 0 ? request.effect_indexes.back() : -1;
  w.df_effect = last >= 0 && last < fixed->effect_count ? last : -1;
  std::vector<double> rows;
  if (!build_estimate_contrast_rows(request, &rows)) {
    issue_text(msg::kRowsNotBuilt, s.kind == 'c' ? "CONTRAST" : "ESTIMATES");
    raise_step_status(status, kStatusWarning);
    w.active = 0;
    return;
  }
  // Coefficients past an effect's levels were dropped (and named): the statement is not
  // what was written.
  if (long_list) raise_step_status(status, kStatusWarning);
  w.row_flags = static_cast<std::int32_t*>(alloc_pool_zeroed(work.group_pool, request.rows * sizeof(std::int32_t)));
  if (s.fixed_effect_count <= 0) return;
  w.non_estimable_rows = tester.test(rows.data(), request.rows, s.singular, w.row_flags);
  if (w.non_estimable_rows == 0) return;
  // The statement cannot give the statistics it asks for: the step says so in its status.
  raise_step_status(status, kStatusWarning);
  ShortTerm short_term;
  if (s.kind == 'c') {
    const char* label = s.label != nullptr ? s.label : "";
    for (std::int32_t r = 0; r < request.rows; ++r) {
      if (w.row_flags == nullptr || !w.row_flags[r] || !find_short_term(request, r, &short_term)) continue;
      host_issue_message(kCatalog, msg::kContrastShortNotEstimable, s.label_length, label, r + 1,
                         effect_message_name(short_term.effect), short_term.given, short_term.levels);
      return;
    }
    host_issue_message(kCatalog, msg::kContrastNotEstimable, s.label_length, label);
    return;
  }
  for (std::int32_t r = 0; r < request.rows; ++r) {
    if (w.row_flags == nullptr || !w.row_flags[r]) continue;
    const std::string label = row_label(s, r);
    if (find_short_term(request, r, &short_term)) {
      host_issue_message(kCatalog, msg::kEstimateShortNotEstimable, static_cast<int>(label.size()), label.data(),
                         effect_message_name(short_term.effect), short_term.given, short_term.levels);
    } else {
      host_issue_message(kCatalog, msg::kEstimateRowNotEstimable, static_cast<int>(label.size()), label.data());
    }
  }
}

void check_estimate_list(const StepOptions& options, GroupWork& work, StepStatus& status, const RowTester& tester,
                         const EstimateStatementList* list, EstimateStatementWork* statement_work, std::int32_t note) {
  if (list == nullptr || statement_work == nullptr) return;
  if (options.lognote) host_issue_message(kCatalog, note);
  for (std::int32_t i = 0; i < list->count; ++i)
    if (statement_work[i].active) check_statement(work, status, tester, list->statements[i], statement_work[i]);
}

// Turns the statement's differences off in this group, saying so.
void switch_differences_off(StepStatus& status, LsmeansStatementWork& w, const ModelEffect& effect) {
  raise_step_status(status, kStatusWarning);
  if (w.diff) {
    const char* name = effect_message_name(&effect);
    host_issue_message(kCatalog, msg::kDifferencesOff, static_cast<int>(std::strlen(name)), name);
  }
  w.diff = 0;
}

// The ANOM average of the effect's LS-mean rows, weighted by 1 / w_l and normalised; false
// (message, ANOM and DIFF off) when the weights cannot be used.
bool compute_anom_average(HostAllocator* pool, StepStatus& status, const LsmeansStatement& s, LsmeansStatementWork& w, LsmeansEffectWork& e,
                          std::int32_t non_estimable, std::int64_t p) {
  const std::int32_t n = e.rows.rows;
  const double* rows = e.rows.coefficients;
  double m = 0.0;
  bool missing = e.anom_weights == nullptr;
  for (std::int64_t i = 0; i < n * p && !missing; ++i) missing = std::isnan(rows[i]);
  if (!missing && non_estimable > 0) {
    for (std::int32_t l = 0; l < n; ++l) e.anom_weights[l] = 1.0;
    m = n;
  } else {
    for (std::int32_t l = 0; l < n && !missing; ++l) {
      if (!(e.anom_weights[l] > s.singular)) {
        missing = true;
        break;
      }
      m += 1.0 / e.anom_weights[l];
    }
  }
  if (missing || m < s.singular) {
    host_issue_message(kCatalog, msg::kAnomWeightsUnusable);
    raise_step_status(status, kStatusWarning);
    w.anom = 0;
    w.diff = 0;
    return false;
  }
  e.anom_average = static_cast<double*>(alloc_pool_zeroed(pool, p * sizeof(double)));
  if (e.anom_average == nullptr) return false;
  // Each column's sum of the rows over w_l, then over m: a column equal to 1 in every row (the
  // Intercept) sums to m itself and averages to 1 exactly, so a difference from the average
  // takes nothing of the Intercept's solution, whatever constant the response carries.
  for (std::int32_t l = 0; l < n; ++l) {
    const double weight = 1.0 / e.anom_weights[l];
    for (std::int64_t k = 0; k < p; ++k) e.anom_average[k] += weight * rows[l * p + k];
  }
  for (std::int64_t k = 0; k < p; ++k) e.anom_average[k] /= m;
  return true;
}

// The control level of effect f of the statement; -1 (differences off) when its values do
// not name a level.
std::int32_t find_control_level(StepStatus& status, const LsmeansStatement& s, LsmeansStatementWork& w, std::int32_t f,
                                const DesignDescription* fixed, const ModelEffect& effect) {
  if (!is_control_kind(s.diff_kind) || f >= s.control_group_count || s.control_group_ends == nullptr) return 0;
  const std::int32_t a = f > 0 ? s.control_group_ends[f - 1] : 0;
  const std::int32_t b = s.control_group_ends[f];
  if (b - a != count_effect_values(&effect)) {
    const char* name = effect_message_name(&effect);
    host_issue_message(kCatalog, msg::kControlValueCount, static_cast<int>(std::strlen(name)), name);
    switch_differences_off(status, w, effect);
    return -1;
  }
  const std::int32_t t = typed_values_to_column(b - a, s.control_values, a, fixed, &effect);
  if (t < 0) switch_differences_off(status, w, effect);
  return t;
}

void check_lsmeans_effect_rows(GroupWork& work, StepStatus& status, const RowTester& tester,
                               const LsmeansStatement& s, LsmeansStatementWork& w, std::int32_t f) {
  LsmeansEffectWork& e = w.effects[f];
  if (e.design_index < 0 || e.rows.coefficients == nullptr) return;
  const DesignDescription* fixed = work.designs.fixed;
  const ModelEffect& effect = fixed->effects[e.design_index];
  const std::int64_t p = tester.p;
  const std::int32_t n = e.rows.rows;
  e.level_flags = static_cast<std::int32_t*>(alloc_pool_zeroed(work.group_pool, n * sizeof(std::int32_t)));
  const std::int32_t k = tester.test(e.rows.coefficients, n, s.singular, e.level_flags);
  if (w.anom && !compute_anom_average(work.group_pool, status, s, w, e, k, p)) return;
  if (!w.diff || !(n > 1 || (w.anom && n >= 1))) return;
  e.control_level = find_control_level(status, s, w, f, fixed, effect);
  if (e.control_level < 0) return;
  const std::vector<LsmeansDifference> differences =
      list_lsmeans_differences(w.anom ? DiffKind::kAnom : s.diff_kind, n, e.control_level);
  e.difference_count = static_cast<std::int32_t>(differences.size());
  if (differences.empty()) return;
  e.differences = static_cast<LsmeansDifference*>(
      alloc_pool_zeroed(work.group_pool, static_cast<std::int64_t>(differences.size()) * sizeof(LsmeansDifference)));
  e.difference_flags =
      static_cast<std::int32_t*>(alloc_pool_zeroed(work.group_pool, static_cast<std::int64_t>(differences.size()) * sizeof(std::int32_t)));
  std::copy(differences.begin(), differences.end(), e.differences);
  std::vector<double> row(static_cast<std::size_t>(p));
  for (std::size_t d = 0; d < differences.size(); ++d) {
    form_difference_row(e.rows.coefficients, p, p, differences[d], e.anom_average, row.data());
    tester.test(row.data(), 1, s.singular, e.difference_flags + d);
  }
}

}  // namespace

void check_estimability(const StepOptions& options, GroupWork& work, StepStatus& status, qor::abi::MatrixObject* xx) {
  StatementWork* statements = work.statement_work;
  if (work.p <= 0 || statements == nullptr || work.designs.fixed == nullptr) return;
  const RowTester tester{work.estimability_basis, xx, work.p};
  check_estimate_list(options, work, status, tester, options.estimates, statements->estimates, msg::kEstimabilityEstimateNote);
  check_estimate_list(options, work, status, tester, options.contrasts, statements->contrasts, msg::kEstimabilityContrastNote);
  const LsmeansSet* set = options.lsmeans;
  if (set == nullptr || statements->lsmeans == nullptr) return;
  if (options.lognote) host_issue_message(kCatalog, msg::kLsmeansBuildNote);
  for (std::int32_t i = 0; i < options.summary->lsmeans_statements; ++i) {
    const LsmeansStatement& s = set->entries[i];
    for (std::int32_t f = 0; f < s.effect_count; ++f)
      check_lsmeans_effect_rows(work, status, tester, s, statements->lsmeans[i], f);
  }
}
