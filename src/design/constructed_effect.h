// The pieces of EFFECT statements (MULTIMEMBER, COLLECTION, SPLINE, POLYNOMIAL, LAG) with the
// settings of their kind, the moment sums of standardized polynomials, and the options of one
// EFFECT statement as its reader hands them to the design builder. Built once per step with
// the fixed design; the data-dependent fields are filled per BY group by the constructed-effect
// set-up and read per observation by the row builders.
#pragma once

#include <cstddef>
#include <cstdint>

// Kinds of constructed effects.
inline constexpr std::int32_t kMultimember = 1;
inline constexpr std::int32_t kCollection = 2;
inline constexpr std::int32_t kSpline = 3;
inline constexpr std::int32_t kPolynomial = 4;
inline constexpr std::int32_t kLag = 5;

// Knot methods of a spline.
enum class KnotMethod : std::uint8_t {
  kEqual = 1,
  kMultiscale = 2,
  kList = 3,
  kRangeFractions = 4,
  kPercentiles = 5,  // PERCENTILES(n) or PERCENTILELIST
  kListWithBoundary = 6,
};
// Bases of a spline.
inline constexpr std::uint8_t kBasisBSpline = 1;
inline constexpr std::uint8_t kBasisTpf = 2;
// Percentile form of PERCENTILES(n): percentages 100 k / (n + 1).
inline constexpr std::int32_t kEquallySpacedPercentiles = 2;

struct SplineSettings {
  std::uint8_t natural_cubic;
  std::uint8_t separate;        // the variables (and MULTISCALE scales) become pieces of their own
  KnotMethod knot_method;
  std::uint8_t basis;           // kBasisBSpline or kBasisTpf
  std::uint8_t tpf_powers;      // 2 intercept and powers, 1 powers (NOINT), 0 neither (NOPOWERS)
  std::uint8_t data_boundary;
  std::uint8_t split;           // every column a piece of its own
  std::int32_t start_scale;
  std::int32_t end_scale;
  std::int32_t knot_count;      // EQUAL(n), PERCENTILES(n), or the list's length
  std::int32_t total_knots;     // sum of the knots per variable (per BY group)
  std::int32_t variable_count;  // variables the per-variable arrays serve
  std::int32_t* variable_knot_counts;  // per variable (per BY group)
  double** variable_knots;             // per variable (per BY group)
  std::int32_t scale;           // MULTISCALE: the scale of this piece; -1 otherwise
  std::int32_t degree;
  std::int32_t columns_per_variable;   // per BY group
  double* basis_values;         // work: d + 1 (B-spline) or the columns of one variable (TPF)
  double knot_min;              // KNOTMIN=, missing when not given
  double knot_max;
  double* knot_list;            // LIST, RANGEFRACTIONS, LISTWITHBOUNDARY values, ascending
  double* bspline_work;         // 2 d doubles of work for the B-spline recursion
  std::int32_t percentile_form; // kEquallySpacedPercentiles, or a PERCENTILELIST
  double* percentile_list;      // PERCENTILELIST values, ascending
};

struct PolynomialSettings {
  std::uint8_t no_separate;
  std::uint8_t standardize;     // 0 none, 1 CENTER, 2 SCALE, 3 CENTERSCALE
  std::uint8_t expand;          // powers written as repeated names
  std::uint8_t include_name;    // separate pieces are named "effect_term"
  std::uint8_t method;          // standardized: 1 MOMENTS, 2 WMOMENTS, 3 RANGE
  std::int32_t variable_count;
  std::int32_t degree;
  std::int32_t max_exponent;    // MDEGREE=
  std::int32_t term_count;
  std::int32_t* terms_per_degree;    // degree entries
  std::int32_t* terms_before;        // degree + 1 entries: terms of degree 1 .. d
  std::int32_t* term_variables;      // per term, its degree's worth of continuous indexes
  std::int32_t* multiplier_starts;   // per degree d < degree and variable: first term multiplied
  double* centres;              // per variable (per BY group)
  double* scales;               // per variable (per BY group)
  double* standardized;         // the row's standardized values
  const char* prefix;
  std::int32_t prefix_length;
  const char* exponent_symbol;
  std::int32_t exponent_length;
  const char* product_symbol;
  std::int32_t product_length;
};

// A node of a LAG grouping's tree: the group number, keyed by the WITHIN levels.
struct LagGroupNode {
  void* links[3];          // ordered-tree header (left, right, balance)
  std::int32_t group;      // group number, from 0
  std::int32_t levels[1];  // WITHIN levels (the node is larger), compared as int32 keys
};
inline constexpr std::int32_t kLagGroupKeyOffset = 28;
static_assert(offsetof(LagGroupNode, levels) == kLagGroupKeyOffset);

// One grouping of LAG observations into groups and periods.
struct LagGrouping {
  std::int32_t* table;  // per group and period: 1 + the lagged variable's level there; 0 none
  void* tree;           // root of LagGroupNodes, or null: the first WITHIN level is the group
  std::int32_t group_count;
};

struct LagSettings {
  std::int32_t nlag;
  std::int32_t within_count;
  std::int32_t* within;            // CLASS positions of the WITHIN variables
  std::int32_t period;             // CLASS position of the PERIOD variable
  std::int32_t periods_per_group;
  std::int32_t designrole;         // continuous position of DESIGNROLE, -1 none
  std::int32_t lag_source;         // current observation: -1 not known, -2 within the first
                                   // NLAG periods, else the lagged variable's level NLAG back
  std::int32_t* key_buffer;        // a LagGroupNode-sized buffer for look-ups
  LagGrouping main;
  LagGrouping* designrole_zero;    // grouping of DESIGNROLE value 0, or null
  LagGrouping* override_grouping;  // replaces the others when set
  std::int32_t lagged;             // CLASS position of the lagged variable
  std::uint8_t show_levels;        // DETAILS(LEVELS)
  std::uint8_t grouped;            // groups come from a tree (two WITHIN variables or DESIGNROLE)
};

// One piece of an EFFECT statement.
struct ConstructedEffect {
  std::int32_t kind;               // kMultimember ... kLag
  std::int32_t continuous_count;   // MULTIMEMBER: the WEIGHT= variables, paired by position
  std::int32_t* continuous;        // continuous positions
  std::int32_t class_count;
  std::int32_t* classes;           // CLASS positions of the members
  std::int32_t column_count;
  std::int32_t* label_lengths;     // one per column
  char** labels;                   // one per column (not NUL-terminated)
  std::uint8_t polynomial_term;    // a term piece of a POLYNOMIAL effect
  std::uint8_t noeffect;           // NOEFFECT: all members missing give a zero row
  std::uint8_t stdize;             // STDIZE
  LagSettings* lag;
  char* name;                      // piece name used in effect names (not NUL-terminated)
  std::int32_t name_length;
  double* values;                  // column values of the current row
  // Filled by the design builder.
  const char* statement_name;      // printed name, on the statement's first piece
  std::int32_t statement_name_length;
  std::int32_t value_count;        // doubles of `values` that the piece owns
  std::int32_t statement_variable_count;
  std::int32_t** member_maps;      // MULTIMEMBER: per member, level -> column (per BY group)
  std::int32_t* multimember_map;   // MULTIMEMBER: [member][column] -> level or -1
  std::int32_t* collection_map;    // COLLECTION: [member][CLASS column] -> level or -1
  std::int32_t longest_label;
  std::int32_t split_total;        // pieces of a separated SPLINE or POLYNOMIAL statement
  std::int32_t group_first;        // first piece of the piece's group
  std::int32_t piece_total;        // on a statement's first piece: its number of pieces
  std::uint8_t split_piece;        // a piece of a separated SPLINE or POLYNOMIAL statement
  std::uint8_t continuation;       // not the first piece of its group: views the first's values
  std::uint8_t first_piece;        // the statement's first piece
  std::uint8_t row_done;           // the group's values are computed for the current row
  std::uint8_t details;            // DETAILS
  char delimiter;                  // DETAILS(DELIMITER=)
  double weight_sum;               // MULTIMEMBER: the row's weight sum
  SplineSettings* spline;
  PolynomialSettings* polynomial;
};

// Moment sums of the continuous variables of a design for standardized polynomials: deviations
// from each variable's provisional centre, weighted by the frequency (MOMENTS) or by frequency
// times weight (WMOMENTS). Reset at every levelization.
struct MomentSums {
  double* sums;
  double* sums_of_squares;
  double frequency_sum;
  double row_count;
  double weight_sum;
  std::int32_t used_count;
  std::int32_t* used;              // continuous positions accumulated, ascending
};

// The options of one EFFECT statement as its reader finds them. Variables are data-set
// variable numbers; a "not given" integer is -1 and a double the missing value.
struct EffectStatementRequest {
  const char* name;
  std::int32_t name_length;
  std::int32_t kind;
  std::int32_t variable_count;
  std::int32_t* variables;
  std::int32_t weight_count;       // MULTIMEMBER WEIGHT= (0 when not given)
  std::int32_t* weights;
  std::uint8_t weight_given;
  std::uint8_t details;
  std::uint8_t noeffect;
  std::uint8_t stdize;
  std::uint8_t delimiter_given;
  const char* delimiter;           // DETAILS(DELIMITER=) text (NUL-terminated)
  // SPLINE
  std::uint8_t natural_cubic;
  std::uint8_t separate;
  std::uint8_t split;
  std::uint8_t data_boundary;
  std::uint8_t tpf_noint;
  std::uint8_t tpf_nopowers;
  std::int32_t degree;             // DEGREE=
  std::int32_t basis;              // BASIS=: 1 BSPLINE, 2 TPF
  std::int32_t knot_method;        // KNOTMETHOD= code
  std::int32_t knot_number;        // EQUAL(n), PERCENTILES(n)
  std::int32_t start_scale;
  std::int32_t end_scale;
  double knot_min;
  double knot_max;
  std::int32_t list_count;         // LIST, RANGEFRACTIONS, LISTWITHBOUNDARY, PERCENTILELIST
  double* list;
  std::uint8_t percentile_list;    // the list is a PERCENTILELIST
  // POLYNOMIAL
  std::uint8_t noseparate;
  std::uint8_t standardize;        // STANDARDIZE given
  std::uint8_t prefix_none;
  std::uint8_t exponent_given;
  std::uint8_t expand;
  std::uint8_t include_name;
  std::uint8_t product_none;
  std::int32_t poly_degree;
  std::int32_t max_exponent;       // MDEGREE=
  std::int32_t standardize_kind;   // 0 NONE, 1 CENTER, 2 SCALE, 3 CENTERSCALE
  std::int32_t method;             // 1 MOMENTS, 2 WMOMENTS, 3 RANGE
  const char* prefix;
  const char* exponent_symbol;
  const char* product_symbol;
  // LAG
  std::int32_t nlag;
  std::int32_t within_count;
  std::int32_t* within;
  std::int32_t period;             // variable number, 0 when not given
  std::int32_t design_role;        // variable number, 0 when not given
  std::uint8_t show_levels;
};
