// The LS-means tables of a BY group after its fit: for every LSMEANS statement and effect its
// Coef table (E), the LSMeans table (one row per level, with COV/CORR the rows of the LS-means'
// covariance or correlation matrix) and the Diffs table (DIFF), then the statement's Slices
// tables. Rows, estimability, control levels and ANOM weights come from the preparation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/inference_work.h"
#include "numeric/packed_index.h"
#include "qor/abi/missing_value.h"
#include "output/coef_table.h"
#include "output/effect_labels.h"
#include "output/label_workspace.h"
#include "output/lsmeans_writer.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "output/table_cells.h"
#include "design/parsed_effect.h"
#include "parse/statements/statement_records.h"
#include "mme/relative_factor.h"
#include "qor/abi/matrix_extension.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Turns prepared LS-means rows into report tables, statement by statement and effect by effect. A
// first pass over the statements fixes column widths and the largest covariance order. Each
// effect's rows are then widened to the full p + q columns, and the coefficient, LSMeans and Diffs
// tables read that one widened copy. The writer object carries the shared state. Table columns are
// bound to its record fields and cell vectors, so each row is made by filling those fields and
// then adding a report row. Buffers must therefore have their final size before columns are
// defined on them.
constexpr std::int32_t kPackedLowerStorage = 22;

// The effect's name as written, NUL-terminated.
std::string written_name(const LsmeansStatement& s, std::int32_t j) {
  const ParsedEffect* effect = s.effects[j];
  return effect->name != nullptr ? std::string(effect->name, effect->name_length) : std::string();
}

// A null text counts as length 0, so an absent name can be measured or passed on as a (length,
// text) pair.
std::int32_t text_length(const char* text) { return text != nullptr ? static_cast<std::int32_t>(std::strlen(text)) : 0; }

// The LS-means rows of the effect over p + q columns (the random part zero).
void widen_rows(LsmeansWriter& w, const LsmeansEffectWork& e) {
  const std::int32_t n = e.rows.rows;
  // Filling with zeros first supplies the q random columns, because the loop copies only p values
  // per row. With p = 3 and q = 2, the row (1, 0, 1) becomes (1, 0, 1, 0, 0), and row i starts at
  // i * pq.
  w.wide_rows.assign(static_cast<std::size_t>(n * w.pq), 0.0);
  for (std::int32_t i = 0; i < n; ++i)
    std::copy_n(e.rows.coefficients + i * w.p, w.p, w.wide_rows.data() + i * w.pq);
}

// Packed covariance of the effect's LS-means; rows and columns of levels that are not
// estimable are missing.
void compute_covariance(LsmeansWriter& w, const LsmeansEffectWork& e) {
  const std::int64_t n = e.rows.rows;
  // One triangle holds the symmetric matrix: 4 levels need 4 * 5 / 2 = 10 elements.
  w.covariance.assign(static_cast<std::size_t>(n * (n + 1) / 2), missing_value());
  qor::abi::MatrixObject* c = w.work.mme_matrix;
  // The product is computed by the equations object. If the object or its mx_lcl method is absent,
  // the step ends with a matrix code instead of printing a table of missing values.
  if (c == nullptr || c->methods == nullptr || c->methods->mx_lcl == nullptr) return end_step_on_matrix_code(qor::abi::kMatrixMissing);
  if (const std::int32_t code = equations_lcl(c, w.wide_rows.data(), w.covariance.data(), static_cast<std::int32_t>(n),
                                                   kPackedLowerStorage);
      code != 0)
    return end_step_on_matrix_code(code);
  // The scale is missing when the equations are not relative to the residual variance, and the
  // product then stays as computed. Otherwise each element is multiplied by the residual variance.
  if (!is_missing(w.scale))
    for (double& v : w.covariance) v *= w.scale;
  // Blanking comes after scaling and clears both the row and the column of a flagged level. For n
  // = 3 and i = 1 the first inner loop clears (1,0) and (1,1) and the second clears (2,1). The
  // second loop swaps its indexes because only elements with row >= column are stored.
  for (std::int64_t i = 0; i < n; ++i) {
    if (e.level_flags == nullptr || !e.level_flags[i]) continue;
    for (std::int64_t j = 0; j <= i; ++j) w.covariance[packed_lower_index(i, j)] = missing_value();
    for (std::int64_t j = i + 1; j < n; ++j) w.covariance[packed_lower_index(j, i)] = missing_value();
  }
}

// Takes the indexes in either order, so a caller can read a full row of the symmetric matrix from
// the stored triangle.
double packed_at(const std::vector<double>& v, std::int64_t i, std::int64_t j) {
  return v[packed_index(i, j)];
}

}  // namespace

// Cov ('v') or Corr ('r') cells of row a of an effect with n levels.
void fill_lsmeans_cov_corr_row(std::int32_t cells_count, double* cells, const std::vector<double>& v, char kind,
                               std::int32_t n, std::int32_t a, bool not_estimable, double tolerance) {
  // The columns are sized for the largest effect of all statements, so a smaller effect leaves
  // some unused. With 5 columns and 3 levels, cells 4 and 5 stay missing. Presetting them also
  // removes the values of the previous row.
  std::fill(cells, cells + cells_count, missing_value());
  if (not_estimable) return;
  if (kind == 'v') {
    for (std::int32_t i = 0; i < std::min(cells_count, n); ++i) cells[i] = packed_at(v, a, i);
    return;
  }
  // Without a variance for level a no correlation in its row can be formed, so the whole row stays
  // missing.
  const double aa = packed_at(v, a, a);
  if (is_missing(aa)) return;
  for (std::int32_t i = 0; i < std::min(cells_count, n); ++i) {
    const double ii = packed_at(v, i, i), ai = packed_at(v, a, i);
    if (is_missing(ii) || is_missing(ai)) continue;
    // The correlation is the covariance over the root of the product of the two variances. With
    // variances 4 and 9 and covariance 3 it is 3 / sqrt(36) = 0.5. A product that is not positive,
    // or whose root does not exceed the tolerance, leaves the cell missing and avoids dividing by
    // a value near zero.
    const double x = aa * ii;
    if (x > 0.0 && std::sqrt(x) > tolerance) cells[i] = ai / std::sqrt(x);
  }
}

// Assigning to the vectors can move their storage, so the record's three pointers are set again
// after each sizing. Code that changes these vectors elsewhere must do the same. At least one row
// is assumed; for 3 rows the variance triangle has 6 elements and the sweep area the larger of 2 *
// pq and 6.
void size_record_cells(LsmeansWriter& w, std::int32_t rows) {
  const std::int64_t n = std::max(rows, 1);
  w.estimate_cell.assign(static_cast<std::size_t>(n), 0.0);
  w.variance_cell.assign(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
  w.sweep.assign(static_cast<std::size_t>(std::max(2 * w.pq, 2 * n)), 0.0);
  w.record.estimate_cell = w.estimate_cell.data();
  w.record.variance_cell = w.variance_cell.data();
  w.record.sweep_work = w.sweep.data();
}

// A DF value on the statement wins over the effect's own. Without either, or with a negative
// design index, the result is missing, which write_lsmeans_table uses to switch off the t
// statistic.
double lsmeans_df(const LsmeansWriter& w, const LsmeansStatement& s, std::int32_t design_index) {
  if (!is_missing(s.df)) return s.df;
  const InferenceWork* work = w.work.inference_work;
  if (work == nullptr || work->effect_df == nullptr || design_index < 0) return missing_value();
  return work->effect_df[design_index];
}

void compute_lsmeans_row(LsmeansWriter& w, bool not_estimable) {
  InferenceRecord& r = w.record;
  // The missing preset replaces the computation completely, so no result of the previous level can
  // remain in the bound columns.
  if (not_estimable) {
    preset_inference_missing(&r);
    return;
  }
  hypothesis_test(&r, w.scale);
  // When the equations are relative to the residual variance and that variance is missing, no test
  // can be scaled. The statistic, t value and both p-values are therefore set to missing after the
  // test has run, since the test would otherwise overwrite them.
  if (w.work.residual_scale && is_missing(w.results.residual_variance))
    r.statistic = r.t_value = r.p_value = r.chi_square_p_value = missing_value();
}

// The buffer is enlarged to 256 characters if it is smaller. The returned length is clamped to the
// buffer, so a negative result from the formatter becomes 0 and the caller can use it directly as
// a title length.
std::int32_t format_name_message(std::vector<char>* out, std::int32_t id, const char* name) {
  if (out->size() < 256) out->assign(256, ' ');
  const std::int32_t length =
      host_format_message(out->data(), static_cast<std::int64_t>(out->size()), kCatalog, id, text_length(name), name);
  return std::clamp<std::int32_t>(length, 0, static_cast<std::int32_t>(out->size()));
}

// The formatter takes a (length, text) pair per name, so a message with one name and a message
// with two need separate calls. The heading applies to the session's current table, which means
// begin_table must have run.
void set_table_heading(OutputSession* session, std::int32_t id, const char* first, const char* second) {
  std::vector<char> text(512, ' ');
  const std::int32_t length =
      second == nullptr
          ? host_format_message(text.data(), static_cast<std::int64_t>(text.size()), kCatalog, id, text_length(first), first)
          : host_format_message(text.data(), static_cast<std::int64_t>(text.size()), kCatalog, id, text_length(first),
                                first, text_length(second), second);
  TableAttribute heading[] = {
      string_cell(kTableAttrHeading, host_table_string(text.data(), std::clamp<std::int32_t>(length, 0, 512)))};
  require_table_status(set_object_attributes(session->table, 1, heading));
}

namespace {

// Statistic columns shared by the LSMeans and Diffs tables up to tValue.
void define_leading_statistics(OutputSession* session, InferenceRecord& r) {
  // The columns keep the addresses of the record's fields, so the same record must be refilled for
  // each row and must outlive the table.
  define_double_column(session, "Estimate", &r.estimate, msg::kEstimateLabel);
  define_double_column(session, "StdErr", &r.standard_error, msg::kStdErrLabel);
  define_double_column(session, "DF", &r.df, msg::kDfLabel);
  define_double_column(session, "tValue", &r.t_value, msg::kTValueLabel);
}

// The flags are indexed by CLASS variable of the fixed design, not by position in the effect. An
// effect with variables 0 and 2 in a design of four gives 1, 0, 1, 0. A negative width keeps a
// variable's flag at 0, while an absent width array lets every variable of the effect through.
std::vector<std::int8_t> class_print_flags(const GroupWork& work,
                                           const ModelEffect& effect) {
  const DesignDescription* fixed = work.designs.fixed;
  std::vector<std::int8_t> flags(static_cast<std::size_t>(fixed->class_count), 0);
  const std::int32_t* widths = work.class_arrays[kFixedValueWidths];
  for (std::int32_t k = 0; k < effect.class_count; ++k) {
    const std::int32_t v = effect.classes[k];
    if (widths == nullptr || widths[v] >= 0) flags[v] = 1;
  }
  return flags;
}

}  // namespace

// Stricter than the CLASS flags: a piece needs a width above zero, and an absent width array
// leaves all flags at 0. Piece numbers outside the design are skipped.
std::vector<std::int8_t> piece_print_flags(const GroupWork& work,
                                           const ModelEffect& effect) {
  const DesignDescription* fixed = work.designs.fixed;
  std::vector<std::int8_t> flags(static_cast<std::size_t>(fixed->piece_count), 0);
  const std::int32_t* widths = work.piece_widths[1];
  for (std::int32_t k = 0; k < effect.piece_count; ++k) {
    const std::int32_t i = effect.pieces[k];
    if (i >= 0 && i < fixed->piece_count && widths != nullptr && widths[i] > 0) flags[static_cast<std::size_t>(i)] = 1;
  }
  return flags;
}

namespace {

// Columns and heading come first, then the covariance, then one row per level. The caller must
// already have widened this effect's rows and set the record's coefficient count.
void write_lsmeans_table(LsmeansWriter& w, const LsmeansStatement& s, const LsmeansEffectWork& e,
                         const ModelEffect& effect, const std::string& name) {
  OutputSession* session = w.session;
  const DesignDescription* fixed = w.work.designs.fixed;
  const std::int32_t n = e.rows.rows;
  std::vector<char> title;
  const std::int32_t title_length = format_name_message(&title, msg::kLsmeansTitle, name.c_str());
  InferenceRecord& r = w.record;
  begin_table(session, "LSMeans", title.data(), title_length, 0);
  define_char_column(session, "Effect", w.work.text_buffers[kLabelText], w.effect_width, msg::kEffectLabel);
  if (w.options.has_constructed_effects && fixed->piece_count > 0) {
    const std::vector<std::int8_t> pieces = piece_print_flags(w.work, effect);
    define_constructed_effect_columns(session, w.options, w.work, w.piece_widths.data(), pieces.data());
  }
  const std::vector<std::int8_t> printed = class_print_flags(w.work, effect);
  define_class_value_columns(session, w.work, w.ls_widths.data(), printed.data(), w.work.text_buffers[kClassValueText],
                             w.work.class_raw_values);
  define_leading_statistics(session, r);
  define_double_column(session, "Probt", &r.p_value, msg::kProbTLabel);
  if (s.cl) {
    define_double_column(session, "Alpha", &r.alpha, msg::kAlphaLabel);
    define_double_column(session, "Lower", &r.lower, msg::kLowerLabel);
    define_double_column(session, "Upper", &r.upper, msg::kUpperLabel);
  }
  // Column k is bound to element k - 1, so Cov1 shows cells[0]. The count is the maximum over all
  // statements, and the cell vectors must not be resized while the table is open.
  auto define_matrix_columns = [&](bool on, std::int32_t count, std::vector<double>& cells, const char* stem,
                                   std::int32_t label) {
    if (!on) return;
    for (std::int32_t k = 1; k <= count; ++k) {
      const std::string column = stem + std::to_string(k);
      define_template_column(session, column.c_str(), &cells[k - 1], nullptr, label, k, stem);
    }
  };
  define_matrix_columns(s.cov, w.max_cov, w.cov_cells, "Cov", msg::kCovColumnLabel);
  define_matrix_columns(s.corr, w.max_corr, w.corr_cells, "Corr", msg::kCorrColumnLabel);
  set_table_int_variable(session, "printeffect", 0);
  set_table_heading(session, msg::kLsmeansHeading, name.c_str());
  bind_report_template(session, "LSMeans");

  // CORR is derived from the same packed covariance, so either option needs it. It is computed
  // once per effect, before the loop reads it row by row.
  if (s.cov || s.corr) compute_covariance(w, e);
  size_record_cells(w, 1);
  // Each level is tested alone, as a hypothesis of one row with one numerator degree of freedom.
  r.rows = 1;
  r.numerator_df = 1;
  r.chi_square = 0;
  const std::int32_t* current = w.work.class_arrays[kCurrentValueWidths];
  for (std::int32_t i = 0; i < n; ++i) {
    // The label call writes into the text buffers that the Effect and CLASS columns are bound to,
    // so it must run before the row is added.
    format_random_level_label(w.work, w.work.text_buffers[kLabelText], w.work.text_buffers[kClassValueText],
                              const_cast<std::int32_t*>(current), w.work.class_raw_values, fixed, &effect, i,
                              w.slot_width);
    // A nonzero flag marks a level that is not estimable. Without a flag array all levels count as
    // estimable.
    const bool flagged = e.level_flags != nullptr && e.level_flags[i] != 0;
    // Points into the widened matrix without copying. With pq = 10, level 2 starts at element 20.
    r.l_rows = w.wide_rows.data() + i * w.pq;
    r.df = lsmeans_df(w, s, e.design_index);
    // The two settings are opposites: with a DF the t statistic is requested and estimate_form is
    // 0, and with a missing DF it is the reverse.
    r.t_statistic = is_missing(r.df) ? 0 : 1;
    r.estimate_form = r.t_statistic ? 0 : 1;
    r.sidedness = kTwoSided;
    r.ddf_method = 0;
    r.confidence_limits = s.cl;
    r.alpha = s.cl ? s.alpha : missing_value();
    compute_lsmeans_row(w, flagged);
    if (s.cov)
      fill_lsmeans_cov_corr_row(w.max_cov, w.cov_cells.data(), w.covariance, 'v', n, i, flagged, w.options.singular);
    if (s.corr)
      fill_lsmeans_cov_corr_row(w.max_corr, w.corr_cells.data(), w.covariance, 'r', n, i, flagged,
                                w.options.singular);
    add_report_row(session);
  }
  finish_report_table(session);
}

void write_effect(LsmeansWriter& w, const LsmeansStatement& s, const LsmeansStatementWork& sw, std::int32_t j) {
  const LsmeansEffectWork& e = sw.effects[j];
  // An effect without a place in the fixed design or without rows is passed over, and the other
  // effects of the statement are still written.
  if (e.design_index < 0 || e.rows.coefficients == nullptr || e.rows.rows <= 0) return;
  const ModelEffect& effect = w.work.designs.fixed->effects[e.design_index];
  const std::string name = written_name(s, j);
  // The width only grows, so a later table can have a wider Effect column than an earlier one.
  // Both the name as written and the design's name are measured.
  w.effect_width = std::max({w.effect_width, static_cast<std::int32_t>(name.size()), text_length(effect.name)});
  // The coefficient, LSMeans and Diffs tables all read wide_rows, so this must precede them. The
  // next effect overwrites it.
  widen_rows(w, e);
  if (s.e) {
    std::vector<char> title;
    const std::int32_t length = format_name_message(&title, msg::kLsmeansCoefTitle, name.c_str());
    const LMatrix l{w.work.designs.fixed, e.rows.rows, w.wide_rows.data()};
    write_coef_table(w.options, w.work, title.data(), length, &l, 0, 1);
  }
  w.record.coefficients = static_cast<std::int32_t>(w.pq);
  write_lsmeans_table(w, s, e, effect, name);
  const std::int32_t n = e.rows.rows;
  // A difference needs two levels, but with ANOM a single level is enough.
  if (sw.diff && (n >= 2 || (sw.anom && n >= 1))) write_lsmeans_differences(w, s, sw, e, effect, name.c_str());
}

// Widths of the CLASS-value columns and the sizes of the Cov and Corr columns over every
// effect of every statement.
void measure_statements(LsmeansWriter& w, const LsmeansSet& set, const StatementWork& work, std::int32_t statements) {
  const DesignDescription* fixed = w.work.designs.fixed;
  const std::int32_t* fixed_widths = w.work.class_arrays[kFixedValueWidths];
  for (std::int32_t i = 0; i < statements; ++i) {
    const LsmeansStatement& s = set.entries[i];
    const LsmeansStatementWork& sw = work.lsmeans[i];
    for (std::int32_t j = 0; j < s.effect_count; ++j) {
      const LsmeansEffectWork& e = sw.effects[j];
      // The same test on index and coefficients as in write_effect keeps skipped effects from
      // widening columns.
      if (e.design_index < 0 || e.rows.coefficients == nullptr) continue;
      const ModelEffect& effect = fixed->effects[e.design_index];
      for (std::int32_t k = 0; k < effect.class_count; ++k) {
        const std::int32_t v = effect.classes[k];
        const std::int32_t width = fixed_widths != nullptr ? fixed_widths[v] : 0;
        // Plain assignment is enough because a variable has the same width in whichever effect it
        // occurs. Variables in none of the effects keep the 0 set by process_lsmeans.
        w.ls_widths[v] = width;
        if (sw.diff) w.diff_widths[v] = width;
      }
      const std::int32_t* piece_widths = w.work.piece_widths[1];
      for (std::int32_t k = 0; k < effect.piece_count && piece_widths != nullptr; ++k) {
        const std::int32_t q = effect.pieces[k];
        if (q < 0 || q >= fixed->piece_count) continue;
        w.piece_widths[static_cast<std::size_t>(q)] = piece_widths[q];
        if (sw.diff) w.piece_diff_widths[static_cast<std::size_t>(q)] = piece_widths[q];
      }
      if (s.cov) w.max_cov = std::max(w.max_cov, e.rows.rows);
      if (s.corr) w.max_corr = std::max(w.max_corr, e.rows.rows);
    }
  }
}

}  // namespace

// Returns 0 without output when there is nothing to write or no table system. Otherwise the order
// matters: the record and the width vectors are set up, the statements are measured, the cells are
// sized from those measures, and only then are tables written.
int process_lsmeans(const StepOptions& options, GroupWork& work, const GroupResults& results, StepStatus& status) {
  const LsmeansSet* set = options.lsmeans;
  StatementWork* statement_work = work.statement_work;
  const DesignDescription* fixed = work.designs.fixed;
  if (options.nofit || set == nullptr || statement_work == nullptr || statement_work->lsmeans == nullptr || fixed == nullptr)
    return 0;
  if (work.output_session == nullptr || work.output_session->manager == nullptr) return 0;
  if (options.lognote) host_issue_message(kCatalog, msg::kComputingLsmeansNote);
  // A zero effect-name width means that the label widths have not been computed yet for this
  // group.
  if (work.label_widths[kEffectNameWidth] == 0) compute_label_widths(options, work);
  const std::int32_t statements = options.summary->lsmeans_statements;

  LsmeansWriter w(options, work, results, status);
  w.session = work.output_session;
  init_inference_record(options, work, results, &w.record);
  w.scale = work.residual_scale ? results.residual_variance : missing_value();
  w.p = work.p;
  w.pq = w.p + work.q;
  w.slot_width = fixed->widest_width;
  w.ls_widths.assign(static_cast<std::size_t>(fixed->class_count), 0);
  w.diff_widths.assign(static_cast<std::size_t>(fixed->class_count), 0);
  w.piece_widths.assign(static_cast<std::size_t>(std::max(fixed->piece_count, 0)), 0);
  w.piece_diff_widths.assign(static_cast<std::size_t>(std::max(fixed->piece_count, 0)), 0);
  w.second_pieces.assign(static_cast<std::size_t>(std::max(fixed->piece_count, 0)) *
                             static_cast<std::size_t>(std::max(work.label_widths[kConstructedSlotWidth], 3)),
                         ' ');
  w.any_anom = set->any_anom != 0;
  w.mixed_sides = set->mixed_sides != 0;
  // Writes into the width vectors by index, so they must already have one element per CLASS
  // variable and per piece.
  measure_statements(w, *set, *statement_work, statements);
  // The triangle's size is worked out in double, where it cannot wrap around as a 32-bit integer
  // would. An order of 65535 gives 2147450880 elements and passes; 65536 gives 2147516416 and ends
  // the step with an error message.
  const double largest = static_cast<double>(std::max(w.max_cov, w.max_corr));
  const double packed = largest * (largest + 1) / 2;
  if (packed > 2147483647.0) {
    host_issue_message(kCatalog, 8.0 * packed > 18446744073709551616.0 ? msg::kTooManyBytes : msg::kTooManyElements);
    end_step(kStatusAfterError);
  }
  // At least one cell is kept even without COV or CORR. Levels that an effect lacks show the
  // missing value.
  w.cov_cells.assign(static_cast<std::size_t>(std::max(w.max_cov, 1)), missing_value());
  w.corr_cells.assign(static_cast<std::size_t>(std::max(w.max_corr, 1)), missing_value());
  SliceDesign* slices = prepare_slices(w);
  // With ANOM the second-level texts need at least 3 characters per variable, even when the CLASS
  // values are shorter. Variable v starts at v * second_slot in second_values.
  w.second_slot = std::max(w.slot_width, w.any_anom ? 3 : 1);
  w.second_values.assign(static_cast<std::size_t>(std::max(fixed->class_count, 1)) * w.second_slot, ' ');
  w.second_raw.assign(static_cast<std::size_t>(std::max(fixed->class_count, 1)), 0.0);
  w.row.assign(static_cast<std::size_t>(w.pq), 0.0);

  for (std::int32_t i = 0; i < statements; ++i) {
    const LsmeansStatement& s = set->entries[i];
    // The record is shared by all statements, so the CL setting is renewed for each one before its
    // effects are written.
    w.record.confidence_limits = s.cl;
    for (std::int32_t j = 0; j < s.effect_count; ++j) write_effect(w, s, statement_work->lsmeans[i], j);
    // Called once per statement, after all its effects, which places the slice tables behind the
    // LSMeans and Diffs tables.
    write_statement_slices(w, slices, i);
  }
  release_slices(slices);
  return 0;
}
