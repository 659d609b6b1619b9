// Building a design from parsed effects: the CLASS and continuous variable tables, one
// model effect per parsed effect, the Intercept unless NOINT, and the small variable-table
// helpers that the EFFECT statement reader shares.
#pragma once

#include <cstdint>

#include "design/design_description.h"

struct ParsedEffect;

// The procedure statement's two variable lists in their order: the same index is the code
// of the variable in parsed effects and its position in the design's tables.
struct DesignVariableSlots {
  std::int32_t continuous_count;
  VariableDescriptor** continuous;
  std::int32_t class_count;
  VariableDescriptor** classes;
};

// Fills the zeroed design: variable tables, effects from `effects` (count entries, statement
// order), the Intercept as effect 0 unless `noint`, flags 0x40 and 0x10, row states. The
// design's display_width (default_width) must be set first (-1, 0 or a width). Returns 0.
// The `statement_count` EFFECT statements become the design's constructed pieces first
// (unless built already); a parsed effect that crosses split statements becomes one record per
// combination of their pieces. Returns 0, or the constructed-effect builder's result.
int build_design_description(DesignDescription* design, const DesignVariableSlots& slots,
                             ParsedEffect* const* effects, std::int32_t count, int noint,
                             int full_rank, std::int32_t name_limit, void* data_set = nullptr,
                             const EffectStatementRequest* statements = nullptr, std::int32_t statement_count = 0);

// Fills the zeroed design of RANDOM, REPEATED, SUBJECT=, GROUP= or LS-means effects: it
// shares the fixed design's variable tables and pieces, has no Intercept (flag 0x40), keeps
// continuous values raw (0x20) and builds no column names (0x01). Effects come from
// init_model_effect; their EFFECT-statement codes stay in the lists for the caller.
// With `share_pieces` (the RANDOM design) the design also takes the fixed design's pieces.
void build_effect_design(DesignDescription* design, const DesignDescription* fixed,
                         ParsedEffect* const* effects, std::int32_t count, bool share_pieces = false);

// Display width of a CLASS variable for the design width w: w when positive, 16 when 0, else
// the variable's format width, its character length, or 12.
std::int32_t class_display_width(std::int32_t design_width, const VariableDescriptor* variable);

// Index of the CLASS variable with that variable number, or -1.
std::int32_t find_class_variable(const DesignDescription* design, std::uint32_t variable_number);

// Removes every later repeat and every -1 in place, first occurrences kept in order; returns
// the new count (0 for a count of 0 or less).
std::int32_t remove_duplicate_ints(std::int32_t* values, std::int32_t count);

// Fills a zeroed effect from a parsed effect: lists (codes unchanged) and name ("Intercept"
// whatever its case). Used for the RANDOM, REPEATED, SUBJECT=, GROUP= and LS-means designs.
void init_model_effect(ModelEffect* effect, const ParsedEffect* parsed);

// 1 when an effect of the design matches the parsed effect; `first` gets its index (-1 none)
// and `run` the number of consecutive records that belong to it (0 none). `selection`, when
// given, holds one entry per effect: a positive entry on a split copy starts a new run.
int find_effect(const ParsedEffect* parsed, const DesignDescription* design,
                const std::int32_t* selection, std::int32_t* first, std::int32_t* run);

// Composes the effect's name from its continuous variables, pieces, crossed and nested
// CLASS variables (x*p*a(b*d)), cut at the design's name limit; stores and returns it.
char* build_effect_name(DesignDescription* design, ModelEffect* effect);

// Moves the EFFECT-statement codes of an effect's CLASS lists (crossed and nested) to its piece
// list (as statement numbers); the CLASS lists keep their order.
void split_off_pieces(ModelEffect* e);

// split_off_pieces, then each statement number becomes the statement's first piece of the
// design and the effect lists every CLASS variable its pieces depend on.
void resolve_statement_pieces(DesignDescription* design, ModelEffect* e);
