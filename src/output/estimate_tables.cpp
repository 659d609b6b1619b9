// The Estimates table of the ESTIMATE statements (a t or z test of each row) and the Contrasts
// table of the CONTRAST statements (an F test, and on request a chi-square test, of each
// statement's rows together). Each statement's rows are built again over all p + q columns;
// the Coef table of an E option is written, complete, while the results table is still open,
// so it comes first: the results table is bound to its template after its last row.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "inference/coefficient_rows.h"
#include "inference/inference_record.h"
#include "inference/inference_work.h"
#include "inference/statement_work.h"
#include "qor/abi/missing_value.h"
#include "output/coef_table.h"
#include "output/effect_labels.h"
#include "output/label_workspace.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "state/step_status.h"

namespace {

// "Lower", "Upper" and "Both " are each exactly five characters. The cell is filled by copying
// this many bytes with no terminator, so a new text must be padded or cut to the same width.
constexpr std::int32_t kTailsWidth = 5;

// An ESTIMATE statement counts its own rows, any other kind its fixed-effect rows. The row request
// and the row total of the Estimates table both use this, so the two count a statement alike.
std::int32_t statement_rows(const EstimateStatement& s) { return s.kind == 'e' ? s.row_count : s.fixed_row_count; }

// The rows of one statement over p + q columns, as the Coef table shows them.
struct StatementRows {
  // Row after row, the p fixed coefficients before the q random ones. With p = 3 and q = 2, the
  // random part of row 1 starts at 1 * 5 + 3 = 8.
  std::vector<double> values;
  std::int32_t rows = 0;
  // Stays p + q for a statement without a random part, so the tests can step through the rows of
  // every statement by the same width.
  std::int64_t width = 0;
};

// Builds the statement's rows; false, reported, when it gets none in this group.
bool build_statement_rows(const StepOptions& options, GroupWork& work, StepStatus& status,
                          const EstimateStatement& s, EstimateStatementWork& w, StatementRows* out) {
  // 64-bit copies, so that products such as n * (p + q) and r * (p + q) below are formed in 64
  // bits.
  const std::int64_t p = work.p, q = work.q;
  LRowRequest request;
  request.design = work.designs.fixed;
  request.term_count = s.fixed_effect_count;
  request.coefficient_ends = s.fixed_group_ends;
  request.coefficient_end_count = s.fixed_group_count;
  request.coefficients = s.fixed_coefficients;
  request.rows = statement_rows(s);
  request.row_ends = s.fixed_row_ends;
  request.fill_in = true;
  request.quiet = true;
  request.levels = &work.levelization;
  resolve_effect_terms(&request, s.fixed_effects, s.fixed_effect_count);
  std::vector<double> fixed;
  if (!build_estimate_contrast_rows(request, &fixed)) {
    const char* word = s.kind == 'c' ? "CONTRAST" : "ESTIMATES";
    host_issue_message(kCatalog, msg::kRowsNotBuilt, static_cast<int>(std::strlen(word)), word);
    // Marks the statement as inactive in its work record, which the frame's loop tests before it
    // builds rows.
    w.active = 0;
    return false;
  }
  const std::int32_t n = request.rows;
  std::vector<double> random;
  if (s.has_random_part) {
    // The random part receives the address of the same active flag. When it fails, the statement
    // gets no row even though its fixed part was built.
    if (!build_random_part_rows(work, status, s, &w.active, &random)) return false;
    // Changes `random` in place before it is copied. The loop below reads it as n rows of q
    // coefficients.
    expand_subject_group_coefficients(options, work, s, n, &random);
  }
  out->rows = n;
  out->width = p + q;
  // Starting from zeros leaves the last q columns at 0 for a statement without a random part, so
  // nothing more has to be written for them.
  out->values.assign(static_cast<std::size_t>(n * (p + q)), 0.0);
  for (std::int32_t r = 0; r < n; ++r) {
    std::copy_n(fixed.data() + r * p, p, out->values.data() + r * (p + q));
    // An empty vector means that the statement has no random part. The target is shifted by p
    // because the fixed coefficients of the row come first.
    if (!random.empty() && q > 0) std::copy_n(random.data() + r * q, q, out->values.data() + r * (p + q) + p);
  }
  // Divisors are applied after both parts are joined, so the fixed and random coefficients of a
  // row are scaled alike. Coefficients 1 and 3 with divisor 4 become 0.25 and 0.75.
  if (s.kind == 'e' && s.divisors != nullptr) {
    // Without a random part the last q columns hold zeros, so scaling the first p is enough.
    const std::int64_t covered = s.has_random_part ? p + q : p;
    for (std::int32_t r = 0; r < n; ++r) {
      const double d = s.divisors[r];
      // A divisor of exactly 1 leaves the row's coefficients untouched.
      if (d == 1.0) continue;
      for (std::int64_t k = 0; k < covered; ++k) out->values[r * (p + q) + k] *= 1.0 / d;
    }
  }
  return true;
}

// Used when the statement gives no degrees of freedom itself. The value of the effect chosen for
// the statement comes first, then the common bound; without inference work the result is missing,
// which turns an ESTIMATE row into a z test.
double default_df(const InferenceWork* work, const EstimateStatementWork& w) {
  if (work == nullptr) return missing_value();
  if (w.df_effect >= 0 && work->effect_df != nullptr) return work->effect_df[w.df_effect];
  return work->ddf_bound;
}

// The scale handed to every test of the table. Missing here means that the model has no residual
// scale or that its estimate is missing; residual_variance_missing tells the two apart.
double residual_scale(const GroupWork& work, const GroupResults& results) {
  return work.residual_scale ? results.residual_variance : missing_value();
}

// True only when the model uses a residual scale whose estimate is missing. The writers then clear
// the test statistics themselves after the test has run.
bool residual_variance_missing(const GroupWork& work, const GroupResults& results) {
  return work.residual_scale && is_missing(results.residual_variance);
}

// Formats a Coef title message with one (length, text) argument, or none, into `title`.
std::int32_t format_title(std::vector<char>* title, std::int32_t message, const char* text, std::int32_t length) {
  // A null text selects the message form without arguments. A caller whose message expects a label
  // must therefore pass an empty text, not null, when the label is absent.
  std::int32_t written = text != nullptr ? host_format_message(title->data(), static_cast<std::int64_t>(title->size()),
                                                               kCatalog, message, static_cast<int>(length), text)
                                         : host_format_message(title->data(), static_cast<std::int64_t>(title->size()),
                                                               kCatalog, message);
  // The result is used as the title's length, so it is kept within the buffer: a negative result
  // gives 0, and 300 for a buffer of 256 gives 256.
  return std::clamp<std::int32_t>(written, 0, static_cast<std::int32_t>(title->size()));
}

// Picks the title by statement: a contrast shows its one label, a single ESTIMATE row shows that
// row's label, and an ESTIMATE with several rows gets a general title because each row may have
// its own label.
void write_statement_coefficients(const StepOptions& options, GroupWork& work, const EstimateStatement& s,
                                  const StatementRows& rows) {
  std::vector<char> title(static_cast<std::size_t>(std::max(work.text_capacity, 256)), ' ');
  std::int32_t length = 0;
  if (s.kind == 'c') {
    // The empty text in place of a null label keeps the message form that takes an argument.
    length = format_title(&title, msg::kContrastCoefTitle, s.label != nullptr ? s.label : "", s.label_length);
  } else if (rows.rows == 1 && s.labels != nullptr) {
    length = format_title(&title, msg::kEstimateCoefTitle, s.labels[0], s.label_lengths[0]);
  } else {
    length = format_title(&title, msg::kEstimatesCoefTitle, nullptr, 0);
  }
  // LMatrix holds a plain pointer, hence the const_cast. The rows still belong to the caller,
  // which tests the same coefficients after the Coef table, so they must come back unchanged.
  const LMatrix l{work.designs.fixed, rows.rows, rows.rows > 0 ? const_cast<double*>(rows.values.data()) : nullptr};
  write_coef_table(options, work, title.data(), length, &l, s.has_random_part, 1);
}

// The session the results table is written through: a second one on the same manager when
// Coef tables are written meanwhile through the procedure's own session.
struct ResultsSession {
  // `session` may point at this member, so an object of this type must stay where it was built; a
  // copy would still point into the original.
  OutputSession second{};
  OutputSession* session = nullptr;

  ResultsSession(OutputSession* own, bool coef_tables) {
    if (!coef_tables) {
      session = own;
      return;
    }
    // Only the manager is shared. The second session keeps its own table state, so beginning and
    // ending Coef tables in the procedure's session does not touch the open results table.
    second.manager = own->manager;
    session = &second;
  }
};

// Called once, after the last row. The template's path is a fixed prefix plus `table`, so the name
// passed must be that of an existing template; ending the table comes last.
void finish_results_table(OutputSession* session, const char* table) {
  bind_table_template(session, (std::string("Stat.Tovarin.") + table).c_str());
  end_table(session);
}

struct ListCounts {
  std::int32_t coefficients = 0;  // statements with E
  std::int32_t flagged = 0;       // with CL (Estimates) or CHISQ (Contrasts)
  std::int32_t one_sided = 0;     // ESTIMATE statements with LOWER or UPPER
  std::int32_t rows = 0;          // all statements' rows
};

// Looks over the whole list before a row is built, because the columns must be settled first. One
// statement with CL or CHISQ is enough to give the table those columns for all rows.
ListCounts count_list(const EstimateStatementList& list) {
  ListCounts c;
  for (std::int32_t i = 0; i < list.count; ++i) {
    const EstimateStatement& s = list.statements[i];
    // Counted even for a refused statement, so the second session may be opened although no Coef
    // table follows.
    c.coefficients += s.e ? 1 : 0;
    c.flagged += (s.kind == 'c' ? s.chisq : s.cl) ? 1 : 0;
    c.one_sided += s.active && (s.lower || s.upper) ? 1 : 0;  // a refused statement has no row
    // Refused statements are included, so the total passed to the table can exceed the rows
    // written.
    c.rows += statement_rows(s);
  }
  return c;
}

// The writer's buffers for the label cell and the record's cells.
struct RowCells {
  // Bound to the Label column by address. It gets its size before the columns are defined and must
  // not be resized after that; set_label only overwrites its characters.
  std::vector<char> label;
  // Resized for each statement, which may move them, so the record's pointers must be set again
  // after every size_for.
  std::vector<double> estimate, variance, sweep;

  // Holds n estimates, the n(n+1)/2 entries of one triangle of their covariance matrix, and work
  // space of twice the larger of width and n. Three rows over 10 columns need 3, 6 and 20 values.
  void size_for(std::int32_t rows, std::int64_t width) {
    const std::int64_t n = std::max(rows, 1);
    estimate.assign(static_cast<std::size_t>(n), 0.0);
    variance.assign(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
    sweep.assign(static_cast<std::size_t>(std::max(2 * width, 2 * n)), 0.0);
  }
  // Blanks the whole cell first so that a short label does not keep the end of the longer one
  // before it. Null text or a negative length leaves the cell blank, and a long label is cut to
  // the cell.
  void set_label(const char* text, std::int32_t length) {
    std::fill(label.begin(), label.end(), ' ');
    if (text != nullptr) std::memcpy(label.data(), text, std::min<std::size_t>(label.size(), std::max(length, 0)));
  }
};

// True when a row's estimate or variance overflowed (coefficients and responses near the
// largest size a value may have): then no statistic of the row can be represented. The step
// says which statement and row, and fails; the row's statistics are missing.
bool report_overflow(const StepOptions& options, StepStatus& status, const InferenceRecord& record,
                     const char* statement, std::string_view row) {
  if (record.overflowed == 0) return false;
  host_issue_message(kCatalog, msg::kRowStatisticsOverflow, static_cast<int>(std::strlen(statement)), statement,
                     static_cast<int>(row.size()), row.data());
  // Raises the group status under BY processing and the error status otherwise. The writer itself
  // goes on: the caller sets the row to missing and adds it.
  raise_step_status(status, options.by_count > 0 ? kStatusGroupFailed : kStatusAfterError);
  return true;
}

// The frame both results tables share: the checks, the session, the record and the label
// cell; `define_columns` begins the table and defines its columns, `write_rows` writes the
// rows of one statement whose rows were built (after its Coef table, when it has E).
template <class DefineColumns, class WriteRows>
int write_statement_results(const StepOptions& options, GroupWork& work, const GroupResults& results, StepStatus& status,
                            const EstimateStatementList* list, EstimateStatementWork* statement_work, std::int32_t note,
                            const char* table, DefineColumns define_columns, WriteRows write_rows) {
  // Nothing to write is not an error, so these cases return 0 before a table is begun. The column
  // and row functions can rely on a list that is not null.
  if (options.nofit || list == nullptr || statement_work == nullptr) return 0;
  OutputSession* own = work.output_session;
  if (own == nullptr || own->manager == nullptr) return 0;
  if (options.lognote) host_issue_message(kCatalog, note);
  if (work.label_widths[kEffectNameWidth] == 0) compute_label_widths(options, work);
  const ListCounts counts = count_list(*list);
  // A single statement with E moves the whole results table to the second session, since all its
  // rows must go through the same one.
  ResultsSession tables(own, counts.coefficients > 0);
  OutputSession* session = tables.session;
  const std::int64_t pq = static_cast<std::int64_t>(work.p) + work.q;
  const double scale = residual_scale(work, results);

  InferenceRecord record;
  // The columns are bound to fields of this one record, so it must stay in place until the table
  // is finished. Each row overwrites its fields and then adds the row.
  init_inference_record(options, work, results, &record);
  RowCells cells;
  // At least one character, so the Label column has a buffer even when every label is empty.
  cells.label.assign(static_cast<std::size_t>(std::max(list->widest_label, 1)), ' ');
  define_columns(session, record, cells, counts);
  send_table_operation(session->table, kTableOpEndColumns, 0, nullptr);
  for (std::int32_t i = 0; i < list->count; ++i) {
    const EstimateStatement& s = list->statements[i];
    EstimateStatementWork& w = statement_work[i];
    StatementRows rows;
    // A statement that is inactive or gets no rows is passed over, and the rest of the list still
    // goes into the table.
    if (!w.active || !build_statement_rows(options, work, status, s, w, &rows)) continue;
    if (s.e) write_statement_coefficients(options, work, s, rows);
    write_rows(session, record, cells, s, w, rows, pq, scale);
  }
  finish_results_table(session, table);
  // Overflowing rows and rows that could not be built do not change this result; overflow is
  // reported through `status`.
  return 0;
}

}  // namespace

int write_estimates_table(const StepOptions& options, GroupWork& work, const GroupResults& results,
                          StepStatus& status) {
  StatementWork* statements = work.statement_work;
  // Declared outside the lambdas because the Tails column is bound to it while write_rows changes
  // its text for each statement.
  char tails[kTailsWidth];
  std::memset(tails, ' ', sizeof tails);
  auto define_columns = [&](OutputSession* session, InferenceRecord& record, RowCells& cells, const ListCounts& counts) {
    begin_table(session, "Estimates", nullptr, msg::kEstimatesTitle, counts.rows);
    define_char_column(session, "Label", cells.label.data(), static_cast<std::int32_t>(cells.label.size()),
                       msg::kLabelColumnLabel);
    define_double_column(session, "Estimate", &record.estimate, msg::kEstimateLabel);
    define_double_column(session, "StdErr", &record.standard_error, msg::kStdErrLabel);
    define_double_column(session, "DF", &record.df, msg::kDfLabel);
    define_double_column(session, "tValue", &record.t_value, msg::kTValueLabel);
    // Once one active statement is one-sided the column exists for all rows, and two-sided rows
    // show "Both".
    if (counts.one_sided > 0) define_char_column(session, "Tails", tails, kTailsWidth, msg::kTailsLabel);
    define_double_column(session, "Probt", &record.p_value, msg::kProbTLabel);
    if (counts.flagged > 0) {
      define_double_column(session, "Alpha", &record.alpha, msg::kAlphaLabel);
      define_double_column(session, "Lower", &record.lower, msg::kLowerLabel);
      define_double_column(session, "Upper", &record.upper, msg::kUpperLabel);
    }
  };
  auto write_rows = [&](OutputSession* session, InferenceRecord& record, RowCells& cells, const EstimateStatement& s,
                        const EstimateStatementWork& w, const StatementRows& rows, std::int64_t pq, double scale) {
    // Each row of an ESTIMATE statement is tested by itself, so the cells are sized for one row
    // however many the statement has.
    cells.size_for(1, pq);
    record.estimate_cell = cells.estimate.data();
    record.variance_cell = cells.variance.data();
    record.sweep_work = cells.sweep.data();
    record.coefficients = static_cast<std::int32_t>(pq);
    // LOWER wins when both flags are set. The sidedness given to the test follows the same order,
    // so text and p-value agree.
    const char* side = s.lower ? "Lower" : s.upper ? "Upper" : "Both ";
    std::memcpy(tails, side, kTailsWidth);
    for (std::int32_t r = 0; r < rows.rows; ++r) {
      cells.set_label(s.labels != nullptr ? s.labels[r] : nullptr, s.label_lengths != nullptr ? s.label_lengths[r] : 0);
      record.rows = 1;
      // Points into the built rows without copying. With pq = 5, row 2 starts at value 10.
      record.l_rows = rows.values.data() + r * pq;
      // Set again for every row, because the record is shared and must not carry over what an
      // earlier row left. Degrees of freedom given in the statement win over the default.
      record.df = !is_missing(s.df) ? s.df : default_df(work.inference_work, w);
      // Missing degrees of freedom switch from the t test to the z test. Exactly one of this flag
      // and the next is 1.
      record.t_statistic = is_missing(record.df) ? 0 : 1;
      record.estimate_form = record.t_statistic ? 0 : 1;
      record.chi_square = 0;
      record.confidence_limits = s.cl;
      // Rows without limits show a missing Alpha when another statement brought the column into
      // the table.
      record.alpha = s.cl ? s.alpha : missing_value();
      record.ddf_method = 0;
      record.sidedness = s.lower ? kLowerTail : s.upper ? kUpperTail : kTwoSided;
      // A flagged row is not tested. Its statistics are preset to missing, but the row is still
      // added, so the table keeps a line for it.
      if (w.row_flags != nullptr && w.row_flags[r]) {
        preset_inference_missing(&record);
      } else {
        hypothesis_test(&record, scale);
        // Clears only the statistic and its p-value; this line does not touch the estimate or its
        // standard error.
        if (residual_variance_missing(work, results)) record.statistic = record.t_value = record.p_value = missing_value();
        const std::string_view label(s.labels != nullptr ? s.labels[r] : "",
                                     s.label_lengths != nullptr ? static_cast<std::size_t>(s.label_lengths[r]) : 0);
        // Must follow the test, which sets the overflow mark that is read here.
        if (report_overflow(options, status, record, "ESTIMATE", label)) preset_inference_missing(&record);
      }
      add_report_row(session);
    }
  };
  return write_statement_results(options, work, results, status, options.estimates,
                                 statements != nullptr ? statements->estimates : nullptr, msg::kComputingEstimatesNote,
                                 "Estimates", define_columns, write_rows);
}

int write_contrasts_table(const StepOptions& options, GroupWork& work, const GroupResults& results,
                          StepStatus& status) {
  StatementWork* statements = work.statement_work;
  const EstimateStatementList* list = options.contrasts;
  auto define_columns = [&](OutputSession* session, InferenceRecord& record, RowCells& cells, const ListCounts& counts) {
    // One row per statement, however many rows a contrast has, so the count of statements is the
    // row total.
    begin_table(session, "Contrasts", nullptr, -msg::kContrastsTitle, list->count);
    define_char_column(session, "Label", cells.label.data(), static_cast<std::int32_t>(cells.label.size()),
                       msg::kLabelColumnLabel);
    define_double_column(session, "NumDF", &record.numerator_df, msg::kNumDfLabel);
    define_double_column(session, "DenDF", &record.df, msg::kDenDfLabel);
    if (counts.flagged > 0) define_double_column(session, "ChiSq", &record.statistic, msg::kChiSqLabel);
    // The F value is taken from the record's t_value field, while `statistic` feeds the ChiSq
    // column. Both must be cleared when a contrast has no result.
    define_double_column(session, "FValue", &record.t_value, msg::kFValueLabel);
    if (counts.flagged > 0) define_double_column(session, "ProbChiSq", &record.chi_square_p_value, msg::kProbChiSqLabel);
    define_double_column(session, "ProbF", &record.p_value, msg::kProbFLabel);
  };
  // A contrast may have more rows than the group's pivot-status string holds.
  std::vector<char> pivots;
  auto write_rows = [&](OutputSession* session, InferenceRecord& record, RowCells& cells, const EstimateStatement& s,
                        const EstimateStatementWork& w, const StatementRows& rows, std::int64_t pq, double scale) {
    cells.set_label(s.label, s.label_length);
    cells.size_for(rows.rows, pq);
    // Long enough for the larger of the row and column counts, plus one: 4 rows over 12 columns
    // give 13 characters. Filling it with '0' again removes the marks of the contrast before, and
    // the pointer is set afterwards because the vector may have moved.
    pivots.assign(static_cast<std::size_t>(std::max<std::int64_t>(rows.rows, pq) + 1), '0');
    record.pivot_status = pivots.data();
    record.pivot_status_length = static_cast<std::int32_t>(pivots.size());
    record.estimate_cell = cells.estimate.data();
    record.variance_cell = cells.variance.data();
    record.sweep_work = cells.sweep.data();
    record.coefficients = static_cast<std::int32_t>(pq);
    record.rows = rows.rows;
    // All rows are passed at once, so the contrast is tested jointly rather than row by row.
    record.l_rows = rows.values.data();
    record.numerator_df = 0;
    record.df = !is_missing(s.df) ? s.df : default_df(work.inference_work, w);
    record.t_statistic = record.estimate_form = record.confidence_limits = 0;
    record.chi_square = s.chisq;
    record.ddf_method = 0;
    record.sidedness = kTwoSided;
    // One non-estimable row is enough to leave the whole contrast without a result, since its rows
    // are tested together.
    if (w.non_estimable_rows > 0) {
      // Chi-square is switched on before the preset whether or not the statement asked for it,
      // because the ChiSq columns may exist for another statement's sake. The F cells are then set
      // to missing here directly.
      record.chi_square = 1;
      preset_inference_missing(&record);
      record.t_value = record.p_value = missing_value();
    } else {
      hypothesis_test(&record, scale);
      // Unlike an ESTIMATE row, a contrast has a chi-square p-value too, so that is cleared along
      // with the F results.
      if (residual_variance_missing(work, results))
        record.statistic = record.t_value = record.p_value = record.chi_square_p_value = missing_value();
      const std::string_view label(s.label != nullptr ? s.label : "", static_cast<std::size_t>(std::max(s.label_length, 0)));
      if (report_overflow(options, status, record, "CONTRAST", label)) {
        record.chi_square = 1;
        preset_inference_missing(&record);
        record.t_value = record.p_value = missing_value();
      }
    }
    // Added in every case, with missing cells where there is no result.
    add_report_row(session);
  };
  // Without statement work a null pointer goes in, and the frame returns before it begins a table.
  return write_statement_results(options, work, results, status, list,
                                 statements != nullptr ? statements->contrasts : nullptr, msg::kComputingContrastsNote,
                                 "Contrasts", define_columns, write_rows);
}
