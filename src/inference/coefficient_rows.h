// L rows of ESTIMATE and CONTRAST statements: the coefficients given for effects go to their
// columns, effects that contain a given effect are filled in from it (fixed part only), and the
// random part is spread over the subjects and groups of the random-effects columns.
#pragma once

#include <cstdint>
#include <vector>

struct DesignDescription;
struct EstimateStatement;
struct LevelizationContext;
struct ModelEffect;
struct ParsedEffect;
struct StepOptions;
struct GroupWork;
struct StepStatus;

// One build of L rows over one design.
struct LRowRequest {
  const DesignDescription* design = nullptr;  // the fixed design, or the RANDOM design
  std::int32_t rows = 0;
  std::int32_t term_count = 0;
  std::vector<std::int32_t> effect_indexes;         // per effect term: its effect, -1 none (resolve_effect_terms)
  const std::int32_t* coefficient_ends = nullptr;   // per effect term: cumulative coefficient count
  std::int32_t coefficient_end_count = 0;
  const double* coefficients = nullptr;
  const std::int32_t* row_ends = nullptr;           // per row: cumulative term count
  bool fill_in = false;                             // containing effects are filled in
  bool quiet = false;                               // no messages (a second build)
  LevelizationContext* levels = nullptr;            // for effects with constructed pieces
  bool* long_list = nullptr;  // when not null, set when a coefficient list is longer than its effect's columns
};

// Finds each term's effect in the request's design (the first effect that is not a split
// copy; -1 when none).
void resolve_effect_terms(LRowRequest* request, ParsedEffect* const* terms, std::int32_t count);

// The request's rows (rows x the design's columns) into `out`. False, with `out` emptied, when
// a term's effect index is not an effect of the design or its effect has no column, or a
// constructed effect cannot be evaluated. Reported unless quiet: a coefficient list longer
// than the effect's columns, containing effects that could not be filled in (once), several
// numbers given to a one-variable constructed effect.
bool build_estimate_contrast_rows(const LRowRequest& request, std::vector<double>* out);

// The columns from effect e's first column to the end of its last split copy.
std::int32_t count_split_effect_columns(const DesignDescription* design, std::int32_t e);

// Typed values an effect takes to name one of its points (CLASS variables, continuous
// variables and the members of its pieces).
std::int32_t count_point_values(const ModelEffect* effect);

// The random part of an ESTIMATE or CONTRAST statement over the RANDOM design into `out`
// (rows x the RANDOM design's columns). False after a message when a random effect is not in
// the RANDOM design (the statement is then off: *active cleared), or when the rows cannot be
// built.
bool build_random_part_rows(const GroupWork& work, StepStatus& status, const EstimateStatement& statement,
                            std::uint8_t* active, std::vector<double>* out);

// Replaces rows over the RANDOM design's columns (one subject and group) by rows over all q
// random-effects columns: by the statement's SUBJECT and GROUP coefficient lists, or else
// averaged over the subjects and groups of each RANDOM statement.
void expand_subject_group_coefficients(const StepOptions& options, const GroupWork& work,
                                       const EstimateStatement& statement, std::int32_t rows,
                                       std::vector<double>* values);

// The name an effect goes by in messages: its parsed name, else its name.
const char* effect_message_name(const ModelEffect* effect);
