// Labels of effect levels for the result tables: the widths of the label columns of a BY
// group, a level as one text ("A*B 1 yy"), a level as the effect name plus one slot per
// CLASS variable with its raw value, and the CLASS-value columns that show those slots.
#pragma once

#include <cstdint>

struct GroupWork;
struct StepOptions;


struct DesignDescription;
struct ModelEffect;
struct OutputSession;
struct VariableDescriptor;

// Index into GroupWork::class_arrays: int arrays with one entry per CLASS variable.
enum ClassWidthArray : int {
  kCurrentValueWidths = 0,  // widths of the values last formatted
  kOverallValueWidths = 1,  // widest value over the fixed and random designs
  kFixedValueWidths = 2,
  kRandomValueWidths = 3,
};

// Fills the label widths of the current BY group (effect names, CLASS values, SUBJECT= and
// GROUP= labels). Writers call it when the effect-name width is still 0.
void compute_label_widths(const StepOptions& options, GroupWork& work);

// Writes level j of the effect as one text into `buffer` (the design's total CLASS display
// width + 300 characters, blanked first): the name, then each CLASS value trimmed, each
// followed by a blank, stopping before a text that would not fit. Returns the length
// without the final blank.
std::int32_t format_effect_level_label(char* buffer, const DesignDescription* design, const ModelEffect* effect,
                                       std::int32_t level);

// Writes the effect name into `label` and each CLASS value of level j into its slot of
// `values` (slot_width characters per CLASS variable): numeric variables by their formatted
// value, character variables by their raw text. Value widths receive each value's length
// (0 for a variable the effect does not contain), raw values (when given) each numeric
// variable's raw value and ._ elsewhere. Returns the effect name's length.
std::int32_t format_random_level_label(GroupWork& work, char* label, char* values, std::int32_t* value_widths,
                                       double* raw_values, const DesignDescription* design,
                                       const ModelEffect* effect, std::int32_t level, std::int32_t slot_width);

// One column per CLASS variable of the fixed design with a width other than 0, in variable
// order: numeric ones bound to `numeric_base` + i, character ones to `char_base` + i times the
// design's widest display width.
void define_class_value_columns(OutputSession* session, GroupWork& work, const std::int32_t* widths,
                                const std::int8_t* print_flags, char* char_base, double* numeric_base);
// The Group and Subject columns of the equation tables (solution, Coef, MMEq), each when asked
// for, bound to the group and subject label buffers.
void define_group_subject_columns(OutputSession* session, GroupWork& work, bool groups, bool subjects);
// One character column per piece of the fixed design whose include flag is not 0, in piece
// order, named by the piece and bound to its slot of the constructed-effect text area; without
// print flags the columns carry no "prt" variable.
void define_constructed_effect_columns(OutputSession* session, const StepOptions& options, GroupWork& work,
                                       const std::int32_t* include,
                                       const std::int8_t* print_flags);
// The same for one variable under a given template column name.
void define_diff_class_columns(OutputSession* session, VariableDescriptor* variable, void* buffer, std::int32_t width,
                               const char* template_column, std::int8_t print_flag);
