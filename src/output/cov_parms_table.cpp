// The CovParms table: every covariance parameter of the fitted model, RANDOM terms group by
// group, then the REPEATED term, then the residual variance unless it is a REPEATED
// parameter. UN blocks, held as Cholesky factors, are shown as L L'. The displayed values
// are left in the second covariance-parameter vector.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "design/design_description.h"
#include "numeric/packed_index.h"
#include "state/proc_state.h"
#include "output/effect_labels.h"
#include "host/host_ops.h"
#include "parse/statements/statement_records.h"
#include "output/label_workspace.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "parse/text_utils.h"
#include "host/message_names.h"

namespace {

constexpr char kResidual[] = "Residual";

// Length of an effect's name, with 0 for a missing effect or name, so callers can take maxima over
// optional effects without testing each one.
std::int32_t effect_name_length(const ModelEffect* effect) {
  return effect != nullptr && effect->name != nullptr ? static_cast<std::int32_t>(std::strlen(effect->name)) : 0;
}

// The one-text label of level combination g (from 1) of a GROUP= effect: its name, then each
// CLASS value trimmed, blank-separated, cut before a value that passes `limit`.
void write_group_label(char* buffer, std::int32_t limit, const DesignDescription* design, const ModelEffect* effect,
                       std::int32_t g) {
  // Blanks the full limit, not the column width, so the buffer must have room for limit
  // characters. These blanks also serve as the separators between the values below.
  std::memset(buffer, ' ', static_cast<std::size_t>(limit));
  std::int32_t at = std::min(effect_name_length(effect), limit);
  std::memcpy(buffer, effect->name, static_cast<std::size_t>(at));
  // Without a combination table, or with g outside 1 to combination_count, the label is the effect
  // name alone.
  if (design == nullptr || effect->combination_table == nullptr || g < 1 || g > effect->combination_count) return;
  // The table holds class_count level indexes per combination. For g = 3 and class_count = 2 the
  // pointer lands on entry 4, and entries 4 and 5 are read.
  const std::int32_t* levels = effect->combination_table + static_cast<std::size_t>(g - 1) * effect->class_count;
  for (std::int32_t k = 0; k < effect->class_count; ++k) {
    const ClassVariable& variable = design->classes[effect->classes[k]];
    const char* value = variable.level_texts[levels[k]];
    const auto length = static_cast<std::int32_t>(trimmed_length(value, variable.display_width));
    // A value is written whole or not at all. With limit = 20 and at = 15, a value of 4 characters
    // ends exactly at 20 and fits, while one of 5 ends the label there.
    if (at + 1 + length > limit) return;
    std::memcpy(buffer + at + 1, value, static_cast<std::size_t>(length));
    at += 1 + length;
  }
}

// Text cells shared by all rows of the table. A null subject or group means that column does not
// exist, and the writers test for it. group_width is the width of the column; group_limit is how
// far write_group_label may write, and it is never below group_width.
struct CovParmsCells {
  char* name;
  char* subject;
  char* group;
  std::int32_t name_width;
  std::int32_t subject_width;
  std::int32_t group_width;
  std::int32_t group_limit;
};

void write_subject_cell(const CovParmsCells& cells, const ModelEffect* subject_effect) {
  if (cells.subject == nullptr) return;
  write_text_cell(cells.subject, cells.subject_width, subject_effect != nullptr ? subject_effect->name : nullptr,
                  effect_name_length(subject_effect));
}

// Writes one row per parameter of a group's block at `values`.
void write_parameter_rows(OutputSession* session, const CovParmsCells& cells, const char* const* names,
                          std::int32_t count, const double* values, double* estimate) {
  // estimate points at the variable bound to the Estimate column, so it and the name cell must be
  // filled before each add_report_row. Subject and group cells keep what the caller put there, and
  // so repeat on every row of the block.
  for (std::int32_t j = 0; j < count; ++j) {
    const char* name = names != nullptr ? names[j] : nullptr;
    write_text_cell(cells.name, cells.name_width, name, name != nullptr ? static_cast<std::int32_t>(std::strlen(name)) : 0);
    *estimate = values[j];
    add_report_row(session);
  }
}

}  // namespace

// Replaces the packed lower factor L by the lower triangle of L L' without extra storage. For L
// with rows (2) and (1, 3) the steps give 10 for (1,1), 2 for (1,0) and 4 for (0,0).
void multiply_factor_by_transpose(double* packed, std::int32_t order) {
  auto at = [packed](std::int32_t i, std::int32_t j) -> double& { return packed[packed_lower_index(i, j)]; };
  // Backwards through rows and columns: every element a later sum reads is still L's.
  for (std::int32_t k = order - 1; k >= 0; --k) {
    for (std::int32_t d = k; d >= 0; --d) {
      double sum = 0;
      // The sum stops at d because row d of L is zero beyond its diagonal.
      for (std::int32_t o = 0; o <= d; ++o) sum += at(k, o) * at(d, o);
      at(k, d) = sum;
    }
  }
}

// Expects values laid out as all RANDOM terms in statement order followed by the REPEATED term.
// The blocks must still be factors: running this twice on one vector would multiply the products
// again.
void expand_un_blocks(const StepOptions& options, const GroupWork& work, double* values) {
  double* position = values;
  for (std::int32_t s = 0; s < options.random_statement_count; ++s) {
    const GroupTerm& term = work.random_terms[s];
    if (options.random_statements[s].type == kCovUn) {
      for (std::int32_t g = 0; g < term.group_count; ++g) {
        // Blocks of one term lie params_per_group apart, so with 3 parameters per group the third
        // group starts at offset 6.
        multiply_factor_by_transpose(position + static_cast<std::size_t>(g) * term.params_per_group, term.block_order);
      }
    }
    // Advances for every statement, whatever its type; otherwise the blocks of later terms would
    // be looked up at the wrong place.
    position += term.param_total;
  }
  const RepeatedStatement* repeated = options.repeated_statement;
  if (repeated != nullptr && repeated->type == kCovUn) {
    const GroupTerm& term = work.repeated_term;
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      multiply_factor_by_transpose(position + static_cast<std::size_t>(g) * term.params_per_group, term.block_order);
    }
  }
}

int write_cov_parms_table(const FitContext& fit) {
  if (fit.work.label_widths[kEffectNameWidth] == 0) compute_label_widths(fit.options, fit.work);
  OutputSession* session = fit.work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;  // no table system in this step
  const RepeatedStatement* repeated = fit.options.repeated_statement;

  CovParmsCells cells{};
  cells.name = fit.work.text_buffers[kLabelText];
  // At least 8 characters, the length of "Residual", so a longest parameter name of 5 still gives
  // a column of 8 when the buffer has that room.
  cells.name_width = std::min(std::max(fit.work.covparm_name_width, 8), fit.work.text_capacity);
  if (fit.work.designs.subject != nullptr) {
    cells.subject = fit.work.text_buffers[kSubjectLabelText];
    cells.subject_width = fit.work.label_widths[kSubjectLabelWidth];
    // The cell shows the name of each statement's own subject effect, so the column is widened to
    // the longest of them and then held to the buffer size.
    for (std::int32_t s = 0; s < fit.options.random_statement_count; ++s) {
      cells.subject_width = std::max(cells.subject_width, effect_name_length(fit.options.random_statements[s].subject_effect));
    }
    if (repeated != nullptr) cells.subject_width = std::max(cells.subject_width, effect_name_length(repeated->subject_effect));
    cells.subject_width = std::min(cells.subject_width, fit.work.text_capacity);
  }
  if (fit.work.designs.group != nullptr) {
    cells.group = fit.work.text_buffers[kGroupLabelText];
    cells.group_width = fit.work.label_widths[kGroupLabelWidth];
    cells.group_limit = std::min(fit.work.designs.group->total_width + 300, fit.work.text_capacity);
    if (repeated != nullptr && repeated->group_effect != nullptr && repeated->group_effect->continuous_count > 0) {
      // Borrows the name buffer to measure the message for the highest group number, the longest
      // one needed. Its content does not matter yet, since each row writes the name cell afresh.
      const std::int32_t length = host_format_message(cells.name, fit.work.text_capacity, kCatalog, msg::kGroupNumberText,
                                                      fit.work.repeated_term.group_count);
      cells.group_width = std::max(cells.group_width, length);
    }
    // Keeping the width within group_limit means that the blanking in write_group_label covers the
    // whole column, so no text of an earlier group is left at its end.
    cells.group_width = std::min(cells.group_width, cells.group_limit);
  }

  double estimate = 0;
  begin_table(session, "CovParms", nullptr, msg::kCovParmsTitle, 0);
  define_char_column(session, "CovParm", cells.name, cells.name_width, msg::kCovParmLabel);
  if (cells.subject != nullptr) define_char_column(session, "Subject", cells.subject, cells.subject_width, msg::kSubjectColumnLabel);
  if (cells.group != nullptr) define_char_column(session, "Group", cells.group, cells.group_width, msg::kGroupColumnLabel);
  define_double_column(session, "Estimate", &estimate, msg::kCovParmEstimateLabel);
  bind_report_template(session, "CovParms");

  // Running pointer into the displayed values, not to be confused with fit.work. Each term is
  // copied here first, so the expansion below changes the copy and term.values keeps its factors.
  double* work = fit.results.covparm_values;
  for (std::int32_t s = 0; s < fit.options.random_statement_count; ++s) {
    const RandomStatement& statement = fit.options.random_statements[s];
    const GroupTerm& term = fit.work.random_terms[s];
    std::memcpy(work, term.values, sizeof(double) * static_cast<std::size_t>(term.param_total));
    write_subject_cell(cells, statement.subject_effect);
    for (std::int32_t g = 1; g <= term.group_count; ++g) {
      if (cells.group != nullptr) {
        const ModelEffect* group = statement.group_effect;
        if (group == nullptr) {
          std::memset(cells.group, ' ', static_cast<std::size_t>(cells.group_width));
        } else if (group->continuous_count > 0) {
          std::memset(cells.group, ' ', static_cast<std::size_t>(cells.group_width));
          char digits[16];
          const std::int32_t length = std::snprintf(digits, sizeof digits, "%*d", cells.group_width, g);
          std::memcpy(cells.group, digits + std::max(0, length - cells.group_width), static_cast<std::size_t>(std::min(length, cells.group_width)));
        } else {
          write_group_label(cells.group, cells.group_limit, fit.work.designs.group, group, g);
        }
      }
      // Must come before the rows are written, as they read their estimates from this block.
      if (statement.type == kCovUn) multiply_factor_by_transpose(work, term.block_order);
      write_parameter_rows(session, cells, term.param_names, term.params_per_group, work, &estimate);
      // Moves on by one group at a time, so the next term starts right after this one only if
      // param_total equals group_count times params_per_group.
      work += term.params_per_group;
    }
  }

  if (repeated != nullptr) {
    const GroupTerm& term = fit.work.repeated_term;
    std::memcpy(work, term.values, sizeof(double) * static_cast<std::size_t>(term.param_total));
    if (term.params_per_group > 0) {
      write_subject_cell(cells, repeated->subject_effect);
      for (std::int32_t g = 1; g <= term.group_count; ++g) {
        if (cells.group != nullptr) {
          std::memset(cells.group, ' ', static_cast<std::size_t>(cells.group_width));
          const ModelEffect* group = repeated->group_effect;
          if (group != nullptr && group->continuous_count > 0) {
            // The character just after the formatted text is set back to a blank, so that a
            // terminator left there does not stay in the blank-padded cell. The length test keeps
            // that store inside the cell.
            const std::int32_t length = host_format_message(cells.group, cells.group_width, kCatalog, msg::kGroupNumberText, g);
            if (length >= 0 && length < cells.group_width) cells.group[length] = ' ';
          } else if (group != nullptr) {
            write_group_label(cells.group, cells.group_limit, fit.work.designs.group, group, g);
          }
        }
        if (repeated->type == kCovUn) multiply_factor_by_transpose(work, term.block_order);
        write_parameter_rows(session, cells, term.param_names, term.params_per_group, work, &estimate);
        work += term.params_per_group;
      }
    }
  }

  // Only a REPEATED statement together with noprofile drops this row; without REPEATED, noprofile
  // has no effect here.
  if (repeated == nullptr || !fit.work.noprofile) {
    // Both cells still hold the text of the last parameter row and would otherwise be repeated
    // beside the residual.
    if (cells.subject != nullptr) std::memset(cells.subject, ' ', static_cast<std::size_t>(cells.subject_width));
    if (cells.group != nullptr) std::memset(cells.group, ' ', static_cast<std::size_t>(cells.group_width));
    write_text_cell(cells.name, cells.name_width, kResidual, 8);
    // The residual variance goes to the bound variable only; it is not appended to covparm_values.
    estimate = fit.results.residual_variance;
    add_report_row(session);
  }
  finish_report_table(session);
  return 0;
}
