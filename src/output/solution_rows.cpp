// Row walks of the solution-shaped tables (see solution_rows.h). Labels come from the
// label workspace routines; SUBJECT= and GROUP= effects with continuous variables are
// labelled by their 1-based number, right-aligned in the label width.
#include "output/solution_rows.h"

#include <cstdio>
#include <cstring>

#include "design/design_description.h"
#include "output/effect_labels.h"
#include "output/label_workspace.h"
#include "parse/statements/statement_records.h"
#include "state/step_options.h"
#include "state/group_work.h"

namespace {

// Label of level `level` of a SUBJECT= or GROUP= effect into `buffer` (blanked over `width`).
void fill_level_label(char* buffer, std::int32_t width, const DesignDescription* design, const ModelEffect* effect,
                      std::int32_t level, bool present) {
  // A null buffer is left alone, and an absent effect leaves blanks over the width, so a row of a
  // statement without SUBJECT= or GROUP= does not repeat the label of an earlier statement.
  if (buffer == nullptr) return;
  if (width > 0) std::memset(buffer, ' ', static_cast<std::size_t>(width));
  if (!present || design == nullptr || effect == nullptr) return;
  if (effect->continuous_count > 0) {
    char number[32];
    // The level counts from 0 and is printed from 1: level 2 in a width of 6 becomes five blanks
    // and a 3. Only the characters are copied, without the terminating null.
    int n = std::snprintf(number, sizeof number, "%*d", width, level + 1);
    if (n > 0) std::memcpy(buffer, number, static_cast<std::size_t>(n < width ? n : width));
    return;
  }
  format_effect_level_label(buffer, design, effect, level);
}

// The CLASS value slots are as wide as in walk_fixed_rows, taken from the fixed design even though
// the effect belongs to the random one, so both walks lay out the shared value buffer alike.
void fill_random_label(const StepOptions& options, GroupWork& work, const ModelEffect* effect, std::int32_t column) {
  const DesignDescription* design = work.designs.random;
  const DesignDescription* fixed = label_fixed_design(work);
  const std::int32_t slot = fixed != nullptr ? fixed->widest_width : 0;
  format_random_level_label(work, work.text_buffers[kLabelText], work.text_buffers[kClassValueText],
                            work.class_arrays[kCurrentValueWidths], work.class_raw_values, design, effect, column,
                            slot);
}

}  // namespace

// Prefers the group's fixed design and falls back on the levelization's. The result is null when
// neither exists, which callers have to test.
DesignDescription* label_fixed_design(GroupWork& work) {
  return work.designs.fixed != nullptr ? work.designs.fixed : work.levelization.design;
}

void walk_fixed_rows(const StepOptions& options, GroupWork& work, const std::function<void(std::int32_t,
                     std::int32_t)>& row) {
  DesignDescription* design = label_fixed_design(work);
  if (design == nullptr) return;
  std::int32_t effect = 0;
  for (std::int32_t j = 0; j < work.p; ++j) {
    // The effect index only moves forward, since j grows, and the loop also steps over effects
    // without columns. With column counts 1, 0 and 3, j = 1 passes effects 0 and 1 and stops at
    // effect 2, whose first column is 1.
    while (effect < design->effect_count &&
           j >= design->effects[effect].first_column + design->effects[effect].column_count)
      ++effect;
    // Columns past the last effect have no owner to label them, so the walk ends early.
    if (effect >= design->effect_count) return;
    const ModelEffect* owner = &design->effects[effect];
    format_random_level_label(work, work.text_buffers[kLabelText], work.text_buffers[kClassValueText],
                              work.class_arrays[kCurrentValueWidths], work.class_raw_values, design, owner,
                              j - owner->first_column, design->widest_width);
    row(j, effect);
  }
}

void count_subject_group_statements(const StepOptions& options, bool solution_only, std::int32_t* subjects,
                                    std::int32_t* groups) {
  *subjects = *groups = 0;
  // A statement with both SUBJECT= and GROUP= adds one to each count.
  for (std::int32_t s = 0; s < options.random_statement_count; ++s) {
    const RandomStatement& statement = options.random_statements[s];
    if (solution_only && !statement.solution) continue;
    if (statement.subject_effect != nullptr) ++*subjects;
    if (statement.group_effect != nullptr) ++*groups;
  }
}

void walk_random_rows(const StepOptions& options, GroupWork& work, std::int32_t subjects, std::int32_t groups,
                      const std::function<bool(const RandomStatement&)>& wanted,
                      const std::function<void(const RandomStatement&, std::int32_t)>& row) {
  const DesignDescription* random = work.designs.random;
  // The fixed-effects columns come first in the solution vector, so the first random column has
  // index p.
  std::int32_t m = work.p;
  char* subject_label = work.text_buffers[kSubjectLabelText];
  char* group_label = work.text_buffers[kGroupLabelText];
  const std::int32_t subject_width = work.label_widths[kSubjectLabelWidth];
  const std::int32_t group_width = work.label_widths[kGroupLabelWidth];
  for (std::int32_t s = 0; s < options.random_statement_count; ++s) {
    const RandomStatement& statement = options.random_statements[s];
    const GroupTerm& term = work.random_terms[s];
    // A skipped statement still advances the index by all its columns, or later statements would
    // read the wrong elements: with p = 4 and a skipped term of 6 columns, the next statement
    // starts at 10.
    if (!wanted(statement) || random == nullptr) {
      m += term.column_count;
      continue;
    }
    // A count of 0 becomes one pass, so a term without subjects or groups still yields its rows.
    const std::int32_t subject_count = term.subject_count > 0 ? term.subject_count : 1;
    const std::int32_t group_count = term.group_count > 0 ? term.group_count : 1;
    for (std::int32_t j = 0; j < subject_count; ++j) {
      if (statement.subject_effect != nullptr || subjects > 0)
        fill_level_label(subject_label, subject_width, work.designs.subject, statement.subject_effect, j,
                         statement.subject_effect != nullptr);
      for (std::int32_t k = 0; k < group_count; ++k) {
        if (statement.group_effect != nullptr || groups > 0)
          fill_level_label(group_label, group_width, work.designs.group, statement.group_effect, k,
                           statement.group_effect != nullptr);
        // The nesting must match the column order of the equations. With p = 3, two subjects, one
        // group and effects of 1 and 2 columns, subject 0 gets indices 3 to 5 and subject 1 gets 6
        // to 8.
        for (std::int32_t e = 0; e < statement.effect_count; ++e) {
          const ModelEffect* effect = &random->effects[statement.first_effect + e];
          for (std::int32_t c = 0; c < effect->column_count; ++c) {
            fill_random_label(options, work, effect, c);
            // The label buffers are overwritten for the next column, so the callback has to use
            // them before it returns.
            row(statement, m);
            ++m;
          }
        }
      }
    }
  }
}
