// The design description: CLASS and continuous variable records, model effects and their
// per-observation row state, as the levelization fills and reads them. The design-column
// code adds its own fields after these; the statement readers fill the variable references.
#pragma once

#include <cstddef>
#include <cstdint>

#include "design/constructed_effect.h"
#include "qor/abi/host_interface.h"

struct LevelizationContext;
struct ConstructedEffect;
struct ContainmentMemo;
struct DesignDescription;
struct UnknownLevelRule;

// First flag byte of a design.
inline constexpr std::uint8_t kDesignNoColumnLabels = 0x01;  // no column tables, names or labels
inline constexpr std::uint8_t kDesignRequestReading = 0x02;  // read closures in request form
inline constexpr std::uint8_t kDesignNoOrderChanged = 0x04;  // never set the order-changed flag
inline constexpr std::uint8_t kDesignNoResponseFetch = 0x08; // rows fetched without y, w, f
inline constexpr std::uint8_t kDesignFullRank = 0x10;        // REF levels stay in place
inline constexpr std::uint8_t kDesignNoStandardizing = 0x20; // continuous values kept raw
inline constexpr std::uint8_t kDesignNoIntercept = 0x40;     // NOINT: no Intercept effect
// Second flag byte.
inline constexpr std::uint8_t kDesignKeepIncompleteRows = 0x40;
inline constexpr std::uint8_t kDesignNamesAltered = 0x80;

// REF settings of a CLASS variable before ordering resolves them to a level index.
inline constexpr std::int32_t kRefFirst = -1;
inline constexpr std::int32_t kRefLast = -2;
inline constexpr std::int32_t kRefText = -3;

// A single numeric variable of the data set (response, weight, frequency).
struct VariableRecord {
  VariableDescriptor* descriptor;  // host descriptor; its variable number may be refreshed
  double value;                    // value of the current observation (frequency cell)
};

// Raw (stored) value of one level: the double of a numeric variable, or the character bytes.
struct LevelRawValue {
  double number;
  const char* text;     // copy of the stored bytes (null for an empty value)
  std::int32_t length;  // stored length of the character value (0 numeric)
};

struct ClassVariable {
  VariableDescriptor* descriptor;  // null for an empty slot
  std::int32_t level_count;        // 0: not levelized in this BY group
  char** level_texts;              // formatted texts in level order, display width each
  char** sorted_texts;             // the same buffers sorted by text
  std::int32_t* sorted_levels;     // level index of each sorted text
  std::int32_t* text_index;        // open-addressed hash of the level texts (levels), or null
  std::int64_t text_index_mask;    // slots - 1 (a power of two minus one)
  LevelRawValue* raw_values;       // raw values in level order
  std::int64_t* level_frequencies; // summed frequency weights in level order
  std::int32_t display_width;      // 0 means 16, -1 the format's width; resolved by the pass
  std::int32_t buffer_offset;      // position in the design's combined formatted buffer
  std::int32_t label_width;        // longest trimmed level text (character variables)
  std::int32_t raw_width;          // longest stored level value (character variables)
  std::int32_t order_code;         // 'D', 'F', 'I', 'M', 'X', 'Y', 'Z'; other: the default
  std::int32_t keep_position;      // texts and REF= text are not left-justified
  std::int32_t order_changed;      // FORMATTED carried out as internal changed the order
  std::int32_t width_message_given;  // the display-width warning was issued
  std::int32_t own_message_catalog;  // the variable's own width message (0: the shared one)
  std::int32_t own_message_number;
  std::int32_t coding_kind;        // 0, 2: no matrix; 1, 3, 5, 6, 8, 10: CodingMatrix
  std::int32_t missing_level;      // missing values form a level
  std::int32_t missing_skip;       // a missing value adds no level, keeps the row
  char* ref_text;                  // REF= text (NUL-terminated) or null
  std::int32_t ref;                // kRefFirst, kRefLast, kRefText, 0 unset; then a level
  std::int32_t ref_saved;          // the statement's REF setting, restored every BY group
  std::int32_t keep_ref_in_place;
  std::int32_t descending;         // 0 or 1 after ordering
  double* coding_matrix;           // n x (n - 1) by rows, or null
};

struct ContinuousVariable {
  VariableDescriptor* descriptor;
  std::int32_t range_status;  // 0 no data, 1 zero range, 2 set
  double centre;              // missing when no value was seen
  double half_range;
};

struct ModelEffect {
  char* name;
  void* parsed;                     // the parsed effect it was built from
  std::int32_t first_column;
  std::int32_t column_count;
  std::int32_t class_columns;       // CLASS-part column count
  std::int32_t continuous_count;
  std::int32_t* continuous;         // design positions of its continuous variables
  std::int32_t crossed_count;
  std::int32_t* crossed;            // design positions of its crossed CLASS variables
  std::int32_t nested_count;
  std::int32_t* nested;             // design positions of its nested CLASS variables
  std::int32_t piece_count;
  std::int32_t* pieces;             // constructed pieces (indexes into the design's table)
  std::int32_t class_count;         // crossed + nested
  std::int32_t* classes;            // crossed then nested
  std::int32_t combination_count;   // observed level combinations
  std::int32_t* combination_table;  // rows: crossed then nested levels, sorted nested first
  std::int32_t* full_rank_table;
  double* column_means;
  std::int32_t column_row_width;    // width of a per-column level table row
  std::int32_t* column_levels;      // per-column level table
  std::uint8_t zero_row;            // a NOEFFECT piece without member level
  std::int32_t* strides;
  // Filled when the design is built from parsed effects.
  char* parsed_name;                // the parsed effect's own name (null for the Intercept)
  std::int32_t all_class_count;     // every CLASS variable the effect depends on
  std::int32_t* all_class_list;
  DesignDescription* design;        // owning design (null for the Intercept)
  std::uint8_t split_copy;          // second and later copies of one split parsed effect
  ContainmentMemo* containment_memo; // shared by the effects with constructed pieces, else null
};

// The current observation as row indexing leaves it for one effect.
struct EffectRowState {
  double covariate_product;        // product of its continuous values; missing if one is
  std::int32_t combination_index;  // table row; row count when unobserved; -1 no columns/table
};

struct DesignDescription {
  std::int32_t column_total;       // first field: columns of the design
  std::uint8_t flags;              // kDesign... first byte
  std::uint8_t flags2;             // kDesignKeepIncompleteRows, kDesignNamesAltered
  std::int32_t class_count;
  ClassVariable* classes;
  std::int32_t continuous_count;
  ContinuousVariable* continuous;
  VariableRecord* frequency;       // frequency variable or null
  double frequency_value;          // its value in the current observation
  std::int32_t piece_count;
  ConstructedEffect* pieces;
  std::int32_t effect_count;
  ModelEffect* effects;
  EffectRowState* row_states;      // one per effect
  std::int32_t default_order;      // 'D', 'M', 'F' or 'I'
  std::int32_t default_ref;        // kRefFirst, kRefLast, kRefText
  std::int32_t default_width;      // -1 format width, -2 format width/raw, 0 = 16, else n
  std::int32_t widest_width;       // largest display width of the CLASS variables
  std::int32_t total_width;        // sum of the display widths
  char** column_names;             // one per column
  char** column_labels;            // one per column
  std::int32_t longest_labels[2];
  MomentSums* moments[2];          // unweighted, weighted (or null)
  std::uint8_t lag_indexing;
  std::int32_t worst_severity;     // 112 bad REF= text, 1012 failed worker
  // Filled when the design is built from parsed effects.
  std::int32_t name_limit;         // longest effect name kept
  std::int32_t parsed_effect_count;
  std::int32_t* copies_per_parsed_effect;  // records each parsed effect became
  std::int32_t default_coding;     // coding kind given to new CLASS variables
  // Constructed effects (built once per step from the EFFECT statements).
  std::uint8_t pieces_built;       // the EFFECT statements are pieces already
  std::int32_t effect_statement_count;
  std::int32_t* effect_statement_table;  // per EFFECT statement: first piece, piece count
  std::int32_t lag_group_count;    // LAG pieces grouped through a tree
  LagSettings** lag_groups;
  // Column-name switches for callers other than the procedure's statements (none sets them):
  // numbered names in place of composed ones, names kept as made (not made unique), the prefix
  // of numbered names (null: "_X") and the separator of label parts (null: one blank).
  std::uint8_t numbered_names;
  std::uint8_t keep_names;
  const char* name_prefix;
  const char* label_separator;
  // The step's rule on CLASS values without a level, shared by its designs; null: every such
  // value takes the row out (unknown_level_rule.h).
  const UnknownLevelRule* unknown_levels;
};

// Fills one column name and one label per design column of the context's design (its
// column total) from the effect names, the per-column level tables and the level texts;
// reads the label and raw widths that zlev computed. Result not used.
int build_column_descriptions(LevelizationContext* context);

// Numbered-names form of the above, for a design with numbered_names set: the label of a
// column is the effect's name followed by its constructed-effect column labels and CLASS level
// texts, each after the label separator; the name is the label cut to 32 characters, or with
// keep_names the name prefix followed by the column's number (1-based).
int build_numbered_column_descriptions(LevelizationContext* context);
// The names and labels of the columns of effect `effect` in numbered-names form.
void build_column_names_labels(LevelizationContext* context, std::int32_t effect);

