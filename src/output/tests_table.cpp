// The Tests3 table of the TEST statements: one row per tested effect with the F test (and
// with CHISQ the Wald chi-square test) of its Type III hypothesis; with E or E3 each
// hypothesis is first printed as a Coef table.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "host/host_memory.h"
#include "host/step_codes.h"
#include "inference/inference_record.h"
#include "inference/inference_work.h"
#include "inference/type3_hypothesis.h"
#include "qor/abi/missing_value.h"
#include "output/coef_table.h"
#include "output/effect_labels.h"
#include "output/label_workspace.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "output/solution_rows.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Tests the Type III hypothesis of each effect matched by the TEST statements and prints the
// results as Tests3. A first pass over the statements finds the largest work size; a second
// builds, optionally prints and tests each hypothesis through one shared InferenceRecord,
// collecting the results in memory. Only then is the table begun, with its columns attached to one
// row variable and the label buffer, which are refilled for each result.
constexpr std::int32_t kTypeThree = 3;

// One row of the table.
struct TestResult {
  std::int32_t effect;
  double numerator_df;
  double df;
  double statistic;
  // Filled from the record's t_value, while the record's statistic supplies the ChiSq column.
  // test_effect fills this struct by position, so the field order must match its return statement.
  double f_value;
  double p_value;
  double chi_square_p_value;
};

// The hypothesis over p + q columns when the model has random effects (zeros after p).
std::vector<double> widen_rows(const GroupWork& work, const LMatrix& l) {
  // Each row is copied to a stride of p + q. With p = 3 and q = 2, the second row moves from
  // offset 3 to offset 5, and the two cells after each row stay 0, so random effects do not enter
  // the hypothesis.
  const std::int64_t p = work.p, pq = p + work.q;
  std::vector<double> wide(static_cast<std::size_t>(l.rows * pq), 0.0);
  for (std::int32_t r = 0; r < l.rows; ++r)
    std::memcpy(wide.data() + r * pq, l.coefficients + r * p, static_cast<std::size_t>(p) * sizeof(double));
  return wide;
}

void print_coefficients(const StepOptions& options, GroupWork& work, const DesignDescription* design,
                        std::int32_t effect, const LMatrix& l) {
  const char* name = design->effects[effect].name;
  const std::int32_t name_length = name != nullptr ? static_cast<std::int32_t>(std::strlen(name)) : 0;
  char* title = work.text_buffers[kLabelText];
  const std::int32_t capacity = work.text_capacity;
  std::int32_t length = host_format_message(title, capacity, kCatalog, msg::kTestCoefTitle, kTypeThree, "III",
                                            name_length, name != nullptr ? name : "");
  // The length is held between 0 and the capacity, because it bounds the range copied from the
  // buffer next.
  if (length < 0) length = 0;
  if (length > capacity) length = capacity;
  // The title was formatted in a label buffer that write_coef_table can also reach through work,
  // so it is handed over as a separate copy.
  std::vector<char> copy(title, title + length);
  write_coef_table(options, work, copy.data(), length, &l, 0, 0);
}

// Builds the rows, prints them if asked, tests them and frees them. The record only borrows the
// rows, so its l_rows must not be read after this returns; the next call sets it again before
// testing.
TestResult test_effect(const StepOptions& options, GroupWork& work, const GroupResults& results, InferenceRecord& record,
                       const TestStatement& test, std::int32_t effect, double scale) {
  const DesignDescription* design = label_fixed_design(work);
  LMatrix l{};
  build_type_hypothesis_rows(options, work, kTypeThree, effect, &l);
  if (test.show_coefficients) print_coefficients(options, work, design, effect, l);
  std::vector<double> wide;
  record.l_rows = l.coefficients;
  // Without random effects p + q equals p, and the rows can be used as they were built. The
  // widened copy is declared outside this block because the record points into it until the test
  // is done.
  if (work.q > 0 && l.rows > 0) {
    wide = widen_rows(work, l);
    record.l_rows = wide.data();
  }
  record.rows = l.rows;
  record.coefficients = work.p + work.q;
  record.numerator_df = 0;
  // A denominator df given in the TEST statement takes precedence; a missing one falls back to the
  // effect's own df.
  record.df = is_missing(test.df) ? effect_df(work.inference_work, effect) : test.df;
  record.ddf_method = 0;
  record.chi_square = test.chisq;
  hypothesis_test(&record, scale);
  // Without a residual variance the statistics have no scale, so they are set to missing; the
  // numerator and denominator df stay and are still printed.
  if (work.residual_scale && is_missing(results.residual_variance))
    record.statistic = record.t_value = record.p_value = record.chi_square_p_value = missing_value();
  if (l.coefficients != nullptr) host_free(work.group_pool, l.coefficients, -1, 4);
  return TestResult{effect, record.numerator_df, record.df, record.statistic, record.t_value, record.p_value,
                    record.chi_square_p_value};
}

}  // namespace

int write_type_tests_tables(const StepOptions& options, GroupWork& work, const GroupResults& results) {
  if (options.test_statement_count <= 0 || options.tests == nullptr) return 0;
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;
  if (options.lognote) host_issue_message(kCatalog, msg::kComputingTestsNote);
  // A width of 0 is taken as not computed yet. The Effect column below depends on these widths.
  if (work.label_widths[kEffectNameWidth] == 0) compute_label_widths(options, work);
  InferenceRecord record;
  init_inference_record(options, work, results, &record);
  const double scale = work.residual_scale ? results.residual_variance : missing_value();

  std::int32_t chi_square_statements = 0, widest = 0;
  const DesignDescription* design = label_fixed_design(work);
  for (std::int32_t t = 0; t < options.test_statement_count; ++t) {
    const TestStatement& test = options.tests[t];
    // Counted before the skip below, so a single CHISQ statement anywhere adds both chi-square
    // columns to the whole table.
    if (test.chisq) ++chi_square_statements;
    // Index 2 stands for Type III. The second pass applies the same tests for type and effect
    // range; the two must stay in step, or an effect could be tested that the work arrays were not
    // sized for.
    if (!test.types[2] || test.matched == nullptr || design == nullptr) continue;
    for (std::int32_t e = 0; e < test.effect_count; ++e) {
      if (test.matched[e] < 0 || test.matched[e] >= design->effect_count) continue;
      const std::int32_t columns = design->effects[test.matched[e]].column_count;
      if (columns > widest) widest = columns;
    }
  }
  const std::int64_t k = widest;
  // With k = 4 this gives 4 cells, a packed triangle of 4 * 5 / 2 = 10 and a sweep area of 8. The
  // record keeps pointers to them, so they must live until the last test.
  std::vector<double> lb(static_cast<std::size_t>(k)), packed(static_cast<std::size_t>(k * (k + 1) / 2)),
      sweep(static_cast<std::size_t>(2 * k));
  record.t_statistic = 0;
  record.estimate_form = 0;
  record.estimate_cell = k > 0 ? lb.data() : nullptr;
  record.variance_cell = k > 0 ? packed.data() : nullptr;
  record.sweep_work = k > 0 ? sweep.data() : nullptr;
  // A hypothesis can have more rows than p + q + 1: the pivot string is sized per call.
  std::vector<char> pivots(static_cast<std::size_t>(std::max<std::int64_t>(k, work.p + work.q) + 1), '0');
  record.pivot_status = pivots.data();
  record.pivot_status_length = static_cast<std::int32_t>(pivots.size());

  // Results are collected before Tests3 begins, because printing coefficients in between could use
  // the same session and label buffer while the table was open.
  std::vector<TestResult> rows;
  for (std::int32_t t = 0; t < options.test_statement_count; ++t) {
    const TestStatement& test = options.tests[t];
    if (!test.types[2] || test.matched == nullptr || design == nullptr) continue;
    for (std::int32_t e = 0; e < test.effect_count; ++e)
      if (test.matched[e] >= 0 && test.matched[e] < design->effect_count)
        rows.push_back(test_effect(options, work, results, record, test, test.matched[e], scale));
  }
  // A negative Wald statistic is a numerical failure, not a result: the row shows missing
  // statistics, and the log says why.
  if (record.negative_wald_count > 0) {
    host_issue_message(kCatalog, msg::kNegativeWaldNote, record.negative_wald_count);
  }
  // No table is begun when no effect qualifies, since the row count is announced at the start.
  if (rows.empty()) return 0;

  std::vector<char> title(static_cast<std::size_t>(work.text_capacity > 0 ? work.text_capacity : 80), ' ');
  std::int32_t title_length = host_format_message(title.data(), static_cast<std::int64_t>(title.size()),
                                                  kCatalog, msg::kTestsTitle, kTypeThree, "III");
  if (title_length < 0) title_length = 0;
  char* label = work.text_buffers[kLabelText];
  const std::int32_t width = work.label_widths[kFixedNameWidth];
  TestResult row{};
  begin_table(session, "Tests3", title.data(), title_length, static_cast<std::int32_t>(rows.size()));
  define_char_column(session, "Effect", label, width, msg::kEffectLabel);
  define_double_column(session, "NumDF", &row.numerator_df, msg::kNumDfLabel);
  define_double_column(session, "DenDF", &row.df, msg::kDenDfLabel);
  if (chi_square_statements > 0) define_double_column(session, "ChiSq", &row.statistic, msg::kChiSqLabel);
  define_double_column(session, "FValue", &row.f_value, msg::kFValueLabel);
  if (chi_square_statements > 0)
    define_double_column(session, "ProbChiSq", &row.chi_square_p_value, msg::kProbChiSqLabel);
  define_double_column(session, "ProbF", &row.p_value, msg::kProbFLabel);
  set_table_int_variable(session, "printeffect", 1);
  bind_report_template(session, "Tests3");
  for (const TestResult& result : rows) {
    // Copies into the row whose addresses the columns hold; attaching them to the vector's
    // elements would show one result only.
    row = result;
    const char* name = design->effects[result.effect].name;
    write_text_cell(label, width, name, name != nullptr ? static_cast<std::int32_t>(std::strlen(name)) : 0);
    add_report_row(session);
  }
  finish_report_table(session);
  return 0;
}
