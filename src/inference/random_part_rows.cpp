// The random part of ESTIMATE and CONTRAST rows: the coefficients after the bar over the
// RANDOM design (no fill-in), then spread over the random-effects columns of every subject
// and group, by the statement's SUBJECT and GROUP coefficient lists or evenly.
#include <algorithm>
#include <cstring>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/coefficient_rows.h"
#include "parse/statements/statement_records.h"
#include "state/step_options.h"
#include "state/group_work.h"
#include "state/step_status.h"
#include "host/message_names.h"

namespace {

// Builds the random coefficient rows of an ESTIMATE or CONTRAST over the m columns of the RANDOM
// design, then widens each row to q columns, with one block per subject and group of each RANDOM
// statement. Both steps work on the same vector: build_random_part_rows fills it and
// expand_subject_group_coefficients swaps in the wide rows, so they must run in that order. The
// coefficient lists are matched to the rows that have random terms, not to all rows.
const char* keyword(const EstimateStatement& s) { return s.kind == 'c' ? "CONTRAST" : "ESTIMATE"; }

void issue_keyword_message(StepStatus& status, std::int32_t number, const EstimateStatement& s) {
  raise_step_status(status, kStatusWarning);
  const char* word = keyword(s);
  host_issue_message(kCatalog, number, static_cast<int>(std::strlen(word)), word);
}

// One cumulative list of value lists (SUBJECT or GROUP coefficients): list k's values.
struct ValueLists {
  // The ends are cumulative: list k runs from ends[k - 1], or 0 for the first list, up to but not
  // including ends[k].
  const double* values = nullptr;
  const std::int32_t* ends = nullptr;
  std::int32_t count = 0;

  bool given() const { return values != nullptr && ends != nullptr && count > 0; }
  // The value at `position` of list k; 0 beyond the list's end.
  double at(std::int32_t k, std::int32_t position) const {
    // List numbers wrap round, so a single list serves every row; count must be positive, which
    // given() establishes. With ends {2, 5}, k = 3 picks list 1, which holds three values from
    // index 2: position 1 reads values[3] and position 3 yields 0.
    const std::int32_t list = k % count;
    const std::int32_t first = list > 0 ? ends[list - 1] : 0;
    const std::int32_t length = ends[list] - first;
    return position >= 0 && position < length ? values[first + position] : 0.0;
  }
};

std::int32_t effect_first_column(const ModelEffect* effect) { return effect != nullptr ? effect->first_column : 0; }

}  // namespace

bool build_random_part_rows(const GroupWork& work, StepStatus& status, const EstimateStatement& statement,
                            std::uint8_t* active, std::vector<double>* out) {
  out->clear();
  LRowRequest request;
  request.design = work.designs.random;
  request.term_count = statement.random_effect_count;
  request.coefficient_ends = statement.random_group_ends;
  request.coefficient_end_count = statement.random_group_count;
  request.coefficients = statement.random_coefficients;
  request.row_ends = statement.random_row_ends;
  request.rows = statement.kind == 'e' ? statement.row_count : statement.fixed_row_count;
  request.fill_in = false;
  bool long_list = false;
  request.long_list = &long_list;
  resolve_effect_terms(&request, statement.random_effects, statement.random_effect_count);
  const std::int32_t effects = request.design != nullptr ? request.design->effect_count : 0;
  // Without a RANDOM design the effect count is 0, so any index fails this test. The statement is
  // then turned off before the row builder can use an index outside the design.
  for (std::int32_t index : request.effect_indexes) {
    if (index < 0 || index >= effects) {
      *active = 0;
      issue_keyword_message(status, msg::kRandomPartNotPlaced, statement);
      return false;
    }
  }
  if (!build_estimate_contrast_rows(request, out)) {
    issue_keyword_message(status, msg::kRowsNotBuilt, statement);
    return false;
  }
  // Coefficients past an effect's levels were dropped (and named): the statement is not
  // what was written.
  if (long_list) raise_step_status(status, kStatusWarning);
  return true;
}

void expand_subject_group_coefficients(const StepOptions& options, const GroupWork& work,
                                       const EstimateStatement& statement, std::int32_t rows,
                                       std::vector<double>* values) {
  const DesignDescription* random = work.designs.random;
  if (random == nullptr) return;
  const ValueLists subjects{statement.subject_values, statement.subject_group_ends, statement.subject_group_count};
  const ValueLists groups{statement.group_values, statement.group_group_ends, statement.group_group_count};
  const bool lists = subjects.given() || groups.given();
  const bool designs = work.designs.subject != nullptr || work.designs.group != nullptr;
  // With neither coefficient lists nor a subject or group design, the rows keep their m columns.
  if (!lists && !designs) return;

  const std::int64_t m = random->column_total, q = work.q;
  std::vector<double> wide(static_cast<std::size_t>(rows * q), 0.0);
  std::int32_t listed_row = 0;
  for (std::int32_t r = 0; r < rows; ++r) {
    const double* from = values->data() + r * m;
    double* to = wide.data() + r * q;
    // The row ends are cumulative, so a row has random terms only when its end exceeds the
    // previous one. Ends {2, 2, 3} give terms to rows 0 and 2, which use lists 0 and 1 through
    // listed_row.
    const std::int32_t before = r > 0 && statement.random_row_ends != nullptr ? statement.random_row_ends[r - 1] : 0;
    const bool has_random_terms =
        statement.random_row_ends != nullptr && r < statement.random_row_count && statement.random_row_ends[r] > before;
    // The wide row is already zero, and skipping it here leaves listed_row alone, so no list is
    // spent on a row without random terms.
    if (lists && !has_random_terms) continue;
    std::int64_t base = 0;
    for (std::int32_t i = 0; i < options.random_statement_count; ++i) {
      const RandomStatement& s = options.random_statements[i];
      const GroupTerm& term = work.random_terms[i];
      const std::int32_t t = term.block_order;
      const std::int32_t first = random->effects[s.first_effect].first_column;
      const std::int32_t n_subjects = std::max(term.subject_count, 1), n_groups = std::max(term.group_count, 1);
      for (std::int32_t sub = 0; sub < n_subjects; ++sub) {
        for (std::int32_t g = 0; g < n_groups; ++g) {
          double factor = 1.0;
          // With one subject and one group the factor stays 1, even when lists are given.
          if (n_subjects > 1 || n_groups > 1) {
            if (!lists) {
              // An even spread: 2 subjects and 3 groups give each block 1/6 of the coefficient.
              factor = 1.0 / (static_cast<double>(n_subjects) * n_groups);
            } else {
              double a = 1.0;
              if (subjects.given()) {
                // The list position is the level's column in the subject effect. Where only
                // SUBJECT lists are given, each value is shared evenly by the groups, so 1 over 2
                // groups becomes 0.5 each; where only GROUP lists are given, the subjects share
                // evenly instead.
                a = s.subject_effect != nullptr ? subjects.at(listed_row, effect_first_column(s.subject_effect) + sub) : 1.0;
                if (!groups.given()) a /= n_groups;
              } else {
                a = 1.0 / n_subjects;
              }
              const double w = groups.given() && s.group_effect != nullptr
                                   ? groups.at(listed_row, effect_first_column(s.group_effect) + g)
                                   : 1.0;
              factor = a * w;
            }
          }
          // Blocks run subject by subject with the groups inside. For t = 2 and 3 groups, subject
          // 1 and group 2 start at base + 10.
          double* block = to + base + static_cast<std::int64_t>(sub) * t * n_groups + static_cast<std::int64_t>(g) * t;
          for (std::int32_t k = 0; k < t; ++k) block[k] = from[first + k] * factor;
        }
      }
      base += term.column_count;
    }
    if (has_random_terms) ++listed_row;
  }
  // From here on the caller's vector holds rows of q values instead of m.
  values->swap(wide);
}
