// The BLUP= data set of the BLUP road: the variables (effect, constructed-effect levels, CLASS
// values, group, subject, solution) are described once per step and bound to a private row
// block (so that BY groups, whose label buffers are rebuilt, append safely); each BY group
// writes p "BLUE" rows and q "BLUP" rows in the column order of the equations.
#include "output/solution_data_set.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "design/constructed_effect.h"
#include "design/design_description.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "output/effect_labels.h"
#include "output/label_workspace.h"
#include "output/output_data_set.h"
#include "output/solution_rows.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/dataset.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "host/message_names.h"

namespace {

constexpr std::int32_t kLabelMargin = 300;

// The row block of the step: every bound variable's storage and the output handle.
struct SolutionRow {
  void* output;
  char parameter_type[4];
  double solution;
  char* effect;        // effect_capacity characters
  char* class_values;  // one slot_width slot per CLASS variable, plus the longest variable
  double* raw_values;  // one per CLASS variable
  char* subject;
  char* group;
  char* piece_texts;   // one piece_width slot per piece of the fixed design
  std::int32_t piece_count;
  std::int32_t piece_width;
  std::int32_t effect_capacity;
  std::int32_t slot_width;
  std::int32_t subject_width;
  std::int32_t group_width;
  std::int32_t class_count;
  std::uint8_t subject_column;
  std::uint8_t group_column;
};

// A character variable named `name` (n characters, cut to the name field) and labelled the same
// unless `label` is given.
VariableDescriptor text_variable(const char* name, std::int32_t n, const char* label, std::int32_t length) {
  VariableDescriptor d;
  host_init_variable_descriptor(&d);
  n = std::min(n, static_cast<std::int32_t>(sizeof d.name));
  std::memcpy(d.name, name, static_cast<std::size_t>(n));
  d.name_length = n;
  d.type = kVariableCharacter;
  d.length = std::max(length, 1);
  d.default_width = d.length;
  d.label = label != nullptr ? label : name;
  d.label_width = label != nullptr ? static_cast<std::int32_t>(std::strlen(label)) : n;
  return d;
}

VariableDescriptor text_variable(const char* name, const char* label, std::int32_t length) {
  return text_variable(name, static_cast<std::int32_t>(std::strlen(name)), label, length);
}

const DesignDescription* class_design(const GroupWork& work) {
  return work.levelization.design != nullptr ? work.levelization.design : work.designs.fixed;
}

std::int32_t design_width(const DesignDescription* d) { return d != nullptr ? d->total_width : 0; }

// The longest label a level of a SUBJECT= or GROUP= design can have in any BY group: the
// longest effect name, a blank, and each CLASS variable's display width and a blank (the
// labels of later groups must fit the variable that the first group defines).
std::int32_t widest_level_label(const DesignDescription* design) {
  if (design == nullptr) return 1;
  std::int32_t widest = 1;
  for (std::int32_t e = 0; e < design->effect_count; ++e) {
    const ModelEffect& effect = design->effects[e];
    std::int32_t length = effect.name != nullptr ? static_cast<std::int32_t>(std::strlen(effect.name)) : 0;
    for (std::int32_t k = 0; k < effect.class_count; ++k) {
      length += 1 + std::max(design->classes[effect.classes[k]].display_width, 0);
    }
    widest = std::max(widest, length);
  }
  return widest;
}

// Describes the data set and binds its variables: the first call of the step.
SolutionRow* define_solution_data_set(const StepOptions& options, const GroupWork& work) {
  auto* row = static_cast<SolutionRow*>(alloc_main_zeroed(sizeof(SolutionRow)));
  const DesignDescription* classes = class_design(work);
  const std::int32_t* widths = work.label_widths;
  row->class_count = classes != nullptr ? classes->class_count : 0;
  // A character CLASS variable's slot holds its whole value in every BY group: the variable's
  // own length, whatever the widths of the first group.
  std::int32_t longest = 0;
  for (std::int32_t i = 0; i < row->class_count; ++i) {
    if (const VariableDescriptor* d = classes->classes[i].descriptor) longest = std::max(longest, d->length);
  }
  row->slot_width = std::max(longest, 1);
  row->effect_capacity = std::max(design_width(classes), design_width(work.designs.random)) + kLabelMargin;
  row->subject_width = std::max(widths[kSubjectLabelWidth], widest_level_label(work.designs.subject));
  row->group_width = std::max(widths[kGroupLabelWidth], widest_level_label(work.designs.group));
  // The Subject and Group columns belong to the RANDOM statements' rows: a REPEATED
  // statement's SUBJECT= or GROUP= effect labels no row of the data set.
  std::int32_t subjects = 0, groups = 0;
  count_subject_group_statements(options, false, &subjects, &groups);
  row->subject_column = subjects > 0;
  row->group_column = groups > 0;
  row->effect = static_cast<char*>(alloc_main_zeroed(row->effect_capacity));
  row->class_values = static_cast<char*>(alloc_main_zeroed(static_cast<std::int64_t>(row->slot_width) * row->class_count + longest + 1));
  row->raw_values = static_cast<double*>(alloc_main_zeroed(sizeof(double) * (row->class_count + 1)));
  // The pieces' level texts, at the slot width of the first BY group (later groups' longer
  // texts are cut to it).
  const std::int32_t* pieces = work.piece_widths[0];
  if (options.has_constructed_effects && pieces != nullptr && classes != nullptr && classes->pieces != nullptr) {
    row->piece_count = classes->piece_count;
    row->piece_width = std::max(widths[kConstructedSlotWidth], 1);
    row->piece_texts = static_cast<char*>(alloc_main_zeroed(static_cast<std::int64_t>(row->piece_count) * row->piece_width));
  }
  row->subject = static_cast<char*>(alloc_main_zeroed(row->subject_width + 32));
  row->group = static_cast<char*>(alloc_main_zeroed(row->group_width + 32));

  const std::int32_t* overall = work.class_arrays[kOverallValueWidths];
  std::int32_t count = options.by_count + 3 + (row->subject_column ? 1 : 0) + (row->group_column ? 1 : 0);
  for (std::int32_t i = 0; i < row->class_count; ++i) count += overall != nullptr && overall[i] != 0 ? 1 : 0;
  for (std::int32_t i = 0; i < row->piece_count; ++i) count += pieces[i] != 0 ? 1 : 0;
  auto* request = static_cast<DataSetRequest*>(options.blup_data_set);
  host_create_output_data_set(request, count, 1, &row->output);
  if (options.by_count > 0) host_copy_input_variables(row->output, options.input_data_set, options.by_variables, options.by_count, 0);

  VariableDescriptor d = text_variable("ParameterType", "Parameter Type", 4);
  host_add_output_variable(row->output, &d, 0, row->parameter_type, 0, 0, 0);
  d = text_variable("Effect", "Effect Name", std::max(widths[kOverallLabelWidth], 1));
  host_add_output_variable(row->output, &d, 0, row->effect, 0, 0, 0);
  for (std::int32_t i = 0; i < row->piece_count; ++i) {
    if (pieces[i] == 0) continue;
    const ConstructedEffect& piece = classes->pieces[i];
    VariableDescriptor v = text_variable(piece.name, piece.name_length, nullptr, row->piece_width);
    host_add_output_variable(row->output, &v, 0, row->piece_texts + static_cast<std::size_t>(i) * row->piece_width, 0, 0, 0);
  }
  for (std::int32_t i = 0; i < row->class_count; ++i) {
    const VariableDescriptor* own = classes->classes[i].descriptor;
    if (own == nullptr || overall == nullptr || overall[i] == 0) continue;
    VariableDescriptor v = *own;
    v.variable_number = 0;
    v.host_variable = nullptr;
    v.format_instance = nullptr;
    const void* bound = own->type == kVariableCharacter
                            ? static_cast<const void*>(row->class_values + static_cast<std::size_t>(i) * row->slot_width)
                            : static_cast<const void*>(&row->raw_values[i]);
    host_add_output_variable(row->output, &v, 0, bound, 0, 0, 0);
  }
  if (row->group_column) {
    d = text_variable("Group", "Group", row->group_width);
    host_add_output_variable(row->output, &d, 0, row->group, 0, 0, 0);
  }
  if (row->subject_column) {
    d = text_variable("Subject", "Subject", row->subject_width);
    host_add_output_variable(row->output, &d, 0, row->subject, 0, 0, 0);
  }
  VariableDescriptor s;
  host_init_variable_descriptor(&s);
  std::memcpy(s.name, "Solution", 8);
  s.name_length = 8;
  s.label = "Solution";
  s.label_width = 8;
  host_add_output_variable(row->output, &s, 0, &row->solution, 0, 0, 0);
  host_open_output_data_set(row->output);
  return row;
}

// Writes the bound row; 0, or kRowWriteFailed after reporting a failed completion.
int write_row(const StepOptions& options, SolutionRow* row) {
  std::int32_t status = host_write_observation(row->output, 0);
  auto* request = static_cast<DataSetRequest*>(options.blup_data_set);
  if (status == 0 && request != nullptr && request->completion != nullptr) status = request->completion(request);
  if (status == 0 && request != nullptr && request->pending != 0) status = request->status;
  if (status < 0) {
    // The host has said what it refused; this says which data set it cost.
    host_issue_message(kCatalog, msg::kBlupRowsNotWritten, static_cast<std::uint32_t>(status));
    return kRowWriteFailed;
  }
  return 0;
}

// The label of level `level` of a RANDOM statement's SUBJECT= or GROUP= effect (in `design`),
// or the 1-based number right-aligned when that effect has continuous variables (or is missing).
void format_level_label(char* out, std::int32_t width, const DesignDescription* design, const ModelEffect* effect,
                        std::int32_t level) {
  std::memset(out, ' ', static_cast<std::size_t>(width));
  if (design == nullptr || effect == nullptr || effect->continuous_count > 0) {
    char number[32];
    const int n = std::snprintf(number, sizeof number, "%*d", static_cast<int>(width), static_cast<int>(level + 1));
    std::memcpy(out, number, static_cast<std::size_t>(std::min<int>(n, width)));
    return;
  }
  std::vector<char> label(static_cast<std::size_t>(design->total_width + kLabelMargin), ' ');
  const std::int32_t n = format_effect_level_label(label.data(), design, effect, level);
  std::memcpy(out, label.data(), static_cast<std::size_t>(std::min(n, width)));
}

void label_level(GroupWork& work, SolutionRow* row, const DesignDescription* design, const ModelEffect* effect,
                 std::int32_t level) {
  std::vector<std::int32_t> widths(static_cast<std::size_t>(row->class_count) + 1, 0);
  std::vector<char> label(static_cast<std::size_t>(design->total_width + kLabelMargin), ' ');
  format_random_level_label(work, label.data(), row->class_values, widths.data(), row->raw_values, design, effect,
                            level, row->slot_width);
  std::memset(row->effect, ' ', static_cast<std::size_t>(row->effect_capacity));
  std::memcpy(row->effect, label.data(), std::min(label.size(), static_cast<std::size_t>(row->effect_capacity)));
  // The level texts of the effect's pieces, blank for the pieces it does not contain.
  if (row->piece_texts == nullptr) return;
  std::memset(row->piece_texts, ' ', static_cast<std::size_t>(row->piece_count) * row->piece_width);
  const char* area = work.constructed_text;
  const std::int32_t slot = work.label_widths[kConstructedSlotWidth];
  if (effect->piece_count == 0 || area == nullptr) return;
  for (std::int32_t i = 0; i < row->piece_count; ++i) {
    std::memcpy(row->piece_texts + static_cast<std::size_t>(i) * row->piece_width, area + static_cast<std::size_t>(i) * slot,
                static_cast<std::size_t>(std::min(slot, row->piece_width)));
  }
}

// The fixed-effect rows: each effect's columns in design order.
int write_fixed_rows(const FitContext& fit, SolutionRow* row) {
  const DesignDescription* fixed = class_design(fit.work);
  std::memcpy(row->parameter_type, "BLUE", 4);
  std::memset(row->subject, ' ', static_cast<std::size_t>(row->subject_width));
  std::memset(row->group, ' ', static_cast<std::size_t>(row->group_width));
  std::int32_t column = 0;
  for (std::int32_t e = 0; fixed != nullptr && e < fixed->effect_count && column < fit.work.p; ++e) {
    const ModelEffect* effect = &fixed->effects[e];
    for (std::int32_t k = 0; k < effect->column_count && column < fit.work.p; ++k, ++column) {
      label_level(fit.work, row, fixed, effect, k);
      row->solution = fit.results.solution[column];
      if (const int r = write_row(fit.options, row); r != 0) return r;
    }
  }
  return 0;
}

// The random-effect rows: term by term, subject, group, effect and level, as the columns of C.
int write_random_rows(const FitContext& fit, SolutionRow* row) {
  const DesignDescription* random = fit.work.designs.random;
  if (random == nullptr || fit.work.cov_layout == nullptr) return 0;
  std::memcpy(row->parameter_type, "BLUP", 4);
  std::int32_t first_effect = 0;
  const std::vector<CovTermLayout>& terms = fit.work.cov_layout->terms;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const CovTermLayout& term = terms[t];
    // Terms follow the RANDOM statements; each labels its rows by its own SUBJECT= and GROUP=.
    const RandomStatement* statement =
        static_cast<std::int32_t>(t) < fit.options.random_statement_count ? &fit.options.random_statements[t] : nullptr;
    const ModelEffect* subject_effect = statement != nullptr ? statement->subject_effect : nullptr;
    const ModelEffect* group_effect = statement != nullptr ? statement->group_effect : nullptr;
    // A statement with SUBJECT= (GROUP=) names its subject (group) on every row, also where
    // the BY group holds only one.
    for (std::int32_t s = 0; s < term.subject_count; ++s) {
      if (subject_effect != nullptr) {
        format_level_label(row->subject, row->subject_width, fit.work.designs.subject, subject_effect, s);
      } else {
        std::memset(row->subject, ' ', static_cast<std::size_t>(row->subject_width));
      }
      for (std::int32_t g = 0; g < term.group_count; ++g) {
        if (group_effect != nullptr) {
          format_level_label(row->group, row->group_width, fit.work.designs.group, group_effect, g);
        } else {
          std::memset(row->group, ' ', static_cast<std::size_t>(row->group_width));
        }
        std::int64_t column = random_column(term, fit.work.p, s, g, 0);
        for (std::int32_t e = 0; e < term.effect_count && first_effect + e < random->effect_count; ++e) {
          const ModelEffect* effect = &random->effects[first_effect + e];
          for (std::int32_t k = 0; k < term.effect_columns[static_cast<std::size_t>(e)]; ++k, ++column) {
            label_level(fit.work, row, random, effect, k);
            row->solution = fit.results.solution[column];
            if (const int r = write_row(fit.options, row); r != 0) return r;
          }
        }
      }
    }
    first_effect += term.effect_count;
  }
  return 0;
}

}  // namespace

int write_solution_data_set(const FitContext& fit) {
  if (!fit.options.blup || fit.options.blup_data_set == nullptr) return 0;
  if (fit.work.label_widths[kEffectNameWidth] == 0) compute_label_widths(fit.options, fit.work);
  auto* row = static_cast<SolutionRow*>(fit.work.solution_writer);
  if (row == nullptr) {
    row = define_solution_data_set(fit.options, fit.work);
    fit.work.solution_writer = row;
  }
  if (const int r = write_fixed_rows(fit, row); r != 0) return r;
  return write_random_rows(fit, row);
}
