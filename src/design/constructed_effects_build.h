// Turning the EFFECT statements of a step into constructed-effect pieces of the fixed design:
// the statements' variables join the design's tables, each statement becomes one piece or
// (split SPLINE and POLYNOMIAL statements) several, with the settings of its kind. The
// spline and polynomial parts have their own files; this header is their common entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "design/design_description.h"

// Builds every piece of the `count` statements (statement order) into the design, sets its
// piece count, statement table, LAG groupings and moment sums, and marks the pieces built.
// 0 on success; 1 (or the spline options' result) after a reported error, the design's
// worst severity raised.
int build_constructed_effects(DesignDescription* design, void* data_set, const EffectStatementRequest* requests,
                              std::int32_t count);

// Raises the design's worst severity to at least `severity`.
inline void raise_severity(DesignDescription* design, std::int32_t severity) {
  if (design->worst_severity < severity) design->worst_severity = severity;
}

// ---- Variable tables shared with the EFFECT statements -------------------------------------

// Adds variable `number` to the CLASS table unless it is there (0 or less: nothing). Returns
// its CLASS position (-1 for no variable); `added` tells whether it is new.
std::int32_t add_class_variable(void* data_set, DesignDescription* design, std::int32_t number, bool* added);

// Maps `count` variable numbers to continuous positions in `indexes`, appending the variables
// the table lacks. Entries of 0 or less are skipped. Returns 1 when a new variable is not
// numeric; `variables` then holds exactly the non-numeric ones as positive entries.
int add_continuous_variables(void* data_set, DesignDescription* design, std::int32_t count, std::int32_t* variables,
                             std::int32_t* indexes);

// 1 when one of the variable numbers is a CLASS variable of the design.
int has_class_variable(const DesignDescription* design, std::int32_t count, const std::int32_t* variables);

// ---- Spline statements (spline_effects.cpp) -------------------------------------------------

// The reservation check of a SPLINE statement: its piece count (0 after an error, result 1).
int reserve_spline_pieces(DesignDescription* design, EffectStatementRequest* request, std::int32_t variable_count,
                          std::int64_t* reserved);
// Reads and checks the statement's options into `settings`. 0, or 1 / 3 after an error.
int check_spline_options(DesignDescription* design, SplineSettings* settings, std::int32_t variable_count,
                         EffectStatementRequest* request);
// Makes the statement's pieces from pieces[first] on (the first already holds its variables
// and settings). Returns the number of pieces made.
std::int32_t make_spline_pieces(DesignDescription* design, std::int32_t first, const EffectStatementRequest& request);
// The size a SPLINE or POLYNOMIAL statement's options give its effect: the design columns and
// the values a record holds in them at most, with the option that sets them most, its text
// (ENDSCALE=, KNOTMETHOD=EQUAL(n) or PERCENTILES(n), else DEGREE=), and the largest smaller
// value of that option whose size `fits` (its text empty when none does).
struct SizeOption {
  std::int64_t columns;
  std::int64_t entries;
  std::string option;
  std::string smaller;
  std::int64_t smaller_columns;
};
using SizeFits = std::function<bool(std::int64_t columns, std::int64_t entries)>;
// The size of a SPLINE statement of `variable_count` variables.
SizeOption spline_size(const EffectStatementRequest& request, std::int32_t variable_count, const SizeFits& fits);

// ---- POLYNOMIAL statements (polynomial_terms.cpp) ------------------------------------------

// Pieces a POLYNOMIAL statement of `variables` variables reserves.
std::int64_t reserve_polynomial_pieces(const EffectStatementRequest& request, std::int32_t variables);
// The size of a POLYNOMIAL statement of `variables` variables (its monomials, each a column
// that a record fills), with DEGREE= as the option that sets it.
SizeOption polynomial_size(const EffectStatementRequest& request, std::int32_t variables, const SizeFits& fits);
// Builds the settings and terms and makes the statement's pieces from pieces[first] on
// (continuous members already mapped in `members`). Returns the number of pieces made.
std::int32_t make_polynomial_pieces(DesignDescription* design, std::int32_t first, const EffectStatementRequest& request,
                                    const std::int32_t* members, std::int32_t variables);
// Names of a POLYNOMIAL piece: a separate term piece without a name gets its term name; a
// NOSEPARATE piece without labels gets the effect's name and one label per term.
void build_polynomial_column_names(DesignDescription* design, ConstructedEffect* piece, const char* effect_name,
                                   std::int32_t effect_name_length);
// The name of one term (degree entries of continuous positions) into `out`; returns its length.
std::int32_t format_polynomial_term(const DesignDescription* design, const PolynomialSettings& settings,
                                    std::int32_t degree, const std::int32_t* term, char* out);
