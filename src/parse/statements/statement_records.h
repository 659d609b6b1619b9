// Records the statement readers build from the RANDOM, REPEATED, CONTRAST, ESTIMATE,
// LSMEANS, TEST, PARMS and OUTPUT statements and hang on the step's options. Pointers into
// option records stay valid for the step; what a BY group makes of a RANDOM or REPEATED
// statement (its covariance-parameter layout) is the group's work (GroupTerm).
#pragma once

#include <cstdint>

struct ParsedEffect;
struct ModelEffect;

// Covariance structures of TYPE=.
enum CovType : std::int32_t {
  kCovVc = 1,
  kCovCs = 2,
  kCovUn = 3,
  kCovAr = 4,
  kCovToep = 6,
  kCovCsh = 17,
  kCovChol = 27,
  kCovUc = 30,
  kCovUch = 31,
};

inline constexpr std::int32_t kUnlimitedBand = 2147483647;

struct RandomStatement {
  std::int32_t first_effect;   // index of the statement's first effect in the RANDOM design
  std::int32_t subject_index;  // -1 without SUBJECT=
  std::int32_t group_index;    // -1 without GROUP=
  std::int32_t band;           // 1 default, 2147483647 unlimited
  std::int32_t effect_count;
  std::int32_t type;           // CovType
  std::uint8_t solution;       // SOLUTION, CL or ALPHA= given
  std::uint8_t cl;             // CL or ALPHA= given
  double alpha;                // ALPHA=, 0.05 when not given
  const ModelEffect* first_effect_record;  // the first of its effects in the RANDOM design
  ParsedEffect* const* effects;     // the statement's effect list
  const ParsedEffect* subject;      // SUBJECT= effect or null
  const ParsedEffect* group;        // GROUP= effect or null
  const ParsedEffect* subject_distinct;  // the distinct SUBJECT= effect it resolved to
  const ParsedEffect* group_distinct;
  const ModelEffect* subject_effect;   // in the SUBJECT= design, or null
  const ModelEffect* group_effect;     // in the GROUP= design, or null
};

// R, RC, RCI, RCORR and RI subject lists, in this order.
enum RepeatedTable : int { kTableR, kTableRc, kTableRci, kTableRcorr, kTableRi, kRepeatedTableCount };

struct RepeatedStatement {
  std::int32_t subject_index;
  std::int32_t group_index;  // -1 without GROUP=
  std::int32_t band;
  std::int32_t effect_count;  // 1
  std::int32_t type;          // VC, UN, AR or CHOL
  // Per table: null when not asked for, else [n, subject numbers from 0 ascending...].
  std::int32_t* subject_lists[kRepeatedTableCount];
  const ModelEffect* effect_record;  // the effect in the REPEATED design
  ParsedEffect* const* effects;
  const ParsedEffect* subject;
  const ParsedEffect* group;
  const ParsedEffect* subject_distinct;
  const ParsedEffect* group_distinct;
  const ModelEffect* subject_effect;
  const ModelEffect* group_effect;
};

// One CONTRAST ('c') or ESTIMATE ('e') statement.
struct EstimateStatement {
  std::uint8_t active;
  std::uint8_t chisq;
  std::uint8_t e;
  std::uint8_t cl;
  std::uint8_t has_random_part;
  char kind;
  std::uint8_t lower;  // ESTIMATE LOWER: one-sided tests with the alternative below zero
  std::uint8_t upper;  // ESTIMATE UPPER: one-sided tests with the alternative above zero
  std::int32_t row_count;  // ESTIMATE: labels
  std::int32_t fixed_effect_count, random_effect_count;
  std::int32_t fixed_group_count, random_group_count;
  std::int32_t subject_group_count, group_group_count;
  std::int32_t fixed_row_count, random_row_count;
  std::int32_t* label_lengths;  // ESTIMATE
  const char** labels;          // ESTIMATE
  std::int32_t label_length;    // CONTRAST
  const char* label;            // CONTRAST
  const std::int32_t* subject_group_ends;
  const std::int32_t* group_group_ends;
  double* divisors;  // ESTIMATE: one per row, null without any DIVISOR
  const double* fixed_coefficients;
  const double* random_coefficients;
  const double* subject_values;
  const double* group_values;
  double alpha;
  double df;  // missing when not given
  double singular;
  ParsedEffect* const* fixed_effects;
  ParsedEffect* const* random_effects;
  const std::int32_t* fixed_group_ends;
  const std::int32_t* random_group_ends;
  const std::int32_t* fixed_row_ends;
  const std::int32_t* random_row_ends;
};

struct EstimateStatementList {
  std::int32_t count;
  std::int32_t widest_label;
  EstimateStatement* statements;
};

// DIFF= of an LSMEANS statement, numbered as the grammar numbers the kinds: DIFF alone and
// DIFF=ALL ask for all pairs. The LSMEANS reader converts the parser's stored value once;
// everything after it reads this.
enum class DiffKind : std::int32_t {
  kNone = 0,  // no DIFF
  kAll = 1,
  kControl = 2,
  kControlUpper = 3,
  kControlLower = 4,
  kAnom = 5,
};

inline bool is_control_kind(DiffKind kind) {
  return kind == DiffKind::kControl || kind == DiffKind::kControlUpper || kind == DiffKind::kControlLower;
}
inline bool is_one_sided_kind(DiffKind kind) { return kind == DiffKind::kControlUpper || kind == DiffKind::kControlLower; }

struct LsmeansStatement {
  std::uint8_t anom;
  std::uint8_t control;
  std::uint8_t unused[2];
  std::uint8_t cl;
  std::uint8_t cov;
  std::uint8_t corr;
  std::uint8_t diff;
  std::uint8_t e;
  ParsedEffect* const* effects;
  ParsedEffect* const* slice_effects;
  double alpha;
  double df;
  double singular;
  const std::int32_t* control_group_ends;
  std::int32_t text_width;  // 10
  DiffKind diff_kind;
  std::int32_t effect_count;
  std::int32_t slice_count;
  std::int32_t control_count;
  const void* control_values;  // the slot-9 text list
  std::int32_t control_group_count;  // effects given control values (entries of control_group_ends)
};

struct LsmeansSet {
  std::uint8_t any_cl;
  std::uint8_t any_cov;
  std::uint8_t any_corr;
  std::uint8_t any_slice;
  std::uint8_t any_diff;
  std::uint8_t mixed_sides;
  std::uint8_t any_anom;
  std::int32_t effect_total;
  LsmeansStatement* entries;
};

struct TestStatement {
  std::int32_t effect_count;
  std::uint8_t types[3];  // hypothesis types 1, 2, 3: 0, 0, 1
  std::uint8_t show_coefficients;
  std::uint8_t chisq;
  ParsedEffect* const* effects;
  std::int32_t* matched;  // design-effect indexes, null when none
  double df;
};

struct ParmsStatement {
  std::uint8_t single_group;
  const double* values;
  const double* held;  // null with HOLDALL / HOLD=ALL
  const std::int32_t* group_ends;
  std::int32_t held_count;  // -1: all
  std::int32_t value_count;
  std::int32_t group_count;
  std::int32_t parameter_count;
  void* data_set;     // PARMSDATA=: the option's data-set handle (a DataSetRequest), null when not given
  void* parms_data;   // the data set opened from it when the statement was read; null when not opened
};

struct OutputName {
  void* unused;
  std::int64_t length;
  const char* text;  // inside the statement's name list, not terminated
};

struct OutputStatNode {
  std::int32_t kind;     // 1 PRED ... 8 VAR
  std::int32_t variant;  // 1 BLUP, 0 NOBLUP
  std::int32_t index;
  std::int32_t request_index;  // 2 kind - 2 + variant
  std::uint8_t flags[2];       // 0 and 1
  OutputName* name;
  OutputStatNode* next;
};

inline constexpr int kOutputRequestCount = 16;

struct OutputRequest {
  std::uint8_t allstats;
  std::uint8_t limits;
  std::uint8_t nomiss;
  std::uint8_t novar;
  std::uint8_t conditional_se;
  std::uint8_t marginal_se;
  std::uint8_t any_blup;
  std::uint8_t marginal_variance;
  std::uint8_t residual_variance;
  std::uint8_t unique_names;
  void* data_set;
  double alpha;
  std::uint8_t* request_flags;  // 16
  std::int32_t node_count;
  std::int32_t node_count_again;
  OutputStatNode* first;
  OutputStatNode* last;
};
