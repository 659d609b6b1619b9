// The fixed design from the procedure and MODEL statements. Column names are built in the
// levelization pass only when a BLUP= data set wants them, or when the levels view is being
// written for a person reading the run.
#include "parse/statements/fixed_design.h"

#include <vector>

#include "design/design_builder.h"
#include "host/module_globals.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "parse/effects/parsed_effect.h"
#include "parse/statements/effect_statement_reader.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"

namespace {


// Looks up one descriptor for each variable number in the slot and keeps the order of the list.
// Entries start as null, so a lookup that stores nothing leaves a null at its place rather than
// shifting the others. A count below zero is treated as an empty list.
std::vector<VariableDescriptor*> descriptors(void* data_set, const StatementNode* proc, int slot) {
  const std::int32_t count = list_count(proc, slot);
  std::vector<VariableDescriptor*> out(static_cast<std::size_t>(count > 0 ? count : 0), nullptr);
  for (std::int32_t j = 0; j < count; ++j) {
    host_variable_descriptor(data_set, static_cast<std::uint32_t>(list_ints(proc, slot)[j]), &out[static_cast<std::size_t>(j)]);
  }
  return out;
}

// Maps the step's numeric order to the letter the design stores. 1, 3 and 4 have their own
// letters; 2 and any other value fall to 'M'.
std::int32_t order_code(std::int32_t order) {
  switch (order) {
    case 1: return 'D';
    case 3: return 'F';
    case 4: return 'I';
    default: return 'M';
  }
}

}  // namespace

int build_fixed_design(StepOptions& options, GroupWork& work, const StatementNode* proc, const StatementNode* model) {
  // The readers also run without a host (their own tests): no descriptors, no design.
  if (module_interface() == nullptr) return 0;
  // These two vectors own the arrays that slots points to, so they must stay alive and unresized
  // until the builder has returned.
  auto cont = descriptors(options.input_data_set, proc, statement_names::proc::kSlotContinuousVariables);
  auto classes = descriptors(options.input_data_set, proc, statement_names::proc::kSlotClass);
  DesignVariableSlots slots{static_cast<std::int32_t>(cont.size()), cont.data(),
                            static_cast<std::int32_t>(classes.size()), classes.data()};
  const std::int32_t count = list_count(model, statement_names::model::kSlotEffects);
  auto* const* effects = count > 0 ? static_cast<ParsedEffect* const*>(model->options[statement_names::model::kSlotEffects].items) : nullptr;

  auto* design = static_cast<DesignDescription*>(alloc_main_zeroed(sizeof(DesignDescription)));
  design->default_width = options.truncate;
  std::int32_t statement_count = 0;
  const EffectStatementRequest* statements = read_effect_statements(proc, &statement_count);
  const int result = build_design_description(design, slots, effects, count, options.noint, 0,
                                              options.namelen, options.input_data_set, statements,
                                              statement_count);
  // A failed build leaves before the design is published, so work and options keep their earlier
  // design pointers.
  if (result != 0) return result;
  design->default_order = order_code(options.order);
  // Zero means that no default was chosen, and the value already in the design stands.
  if (options.default_reference != 0) design->default_ref = options.default_reference;
  // Each class first takes the default, then its own choice if the code is not 0. With a default
  // of 1 and own codes 0 and 2, the classes end with 1 and 2. This needs the design's classes in
  // the same order as the step's references.
  for (std::int32_t j = 0; j < design->class_count; ++j) {
    ClassVariable& v = design->classes[j];
    v.ref = design->default_ref;
    if (options.class_references != nullptr && j < options.class_count) {
      const ClassReference& r = options.class_references[j];
      if (r.code != 0) v.ref = r.code;
      // The text is shared with the class reference, not copied, so it must live as long as the
      // design.
      if (r.code == kRefText) v.ref_text = const_cast<char*>(r.text);
    }
  }
  design->flags |= kDesignNoStandardizing;
  // Labels are left out only if both reasons for them are absent; either one alone keeps them.
  if (options.blup_data_set == nullptr && host_level_dump_wanted() == 0) design->flags |= kDesignNoColumnLabels;
  // Both pointers refer to the same design, so a change made through one is seen through the
  // other.
  work.designs.fixed = design;
  options.fixed_design = design;
  return 0;
}
