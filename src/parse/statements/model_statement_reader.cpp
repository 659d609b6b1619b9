// The MODEL statement: response, NOINT, SOLUTION, CL and ALPHA=, ZETA=, DDFM=, DDF= and the
// CLASS statement's REF= choices. The fixed design itself is built from the MODEL effect
// list by the design code.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "state/step_options.h"
#include "state/group_work.h"
#include "numeric/int_conversion.h"
#include "design/design_description.h"
#include "parse/statements/fixed_design.h"
#include "parse/effects/parse_services.h"
#include "parse/effects/parsed_effect.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "parse/text_utils.h"
#include "host/step_codes.h"
#include "host/message_names.h"

namespace {

constexpr double kSmallestTolerance = 1.110223024625157e-16;

using namespace statement_names::model;
// The CLASS statement's REF= choices sit in the procedure statement.
namespace proc_names = statement_names::proc;

void read_class_references(StepOptions& options, const StatementNode* p) {
  std::int32_t globals = list_count(p, proc_names::kSlotRefGlobal);
  std::int32_t entries = list_count(p, proc_names::kSlotRefPosition);
  if (options.class_count == 0 || (globals == 0 && entries == 0)) return;
  for (std::int32_t i = 0; i < globals; ++i) options.default_reference = list_ints(p, proc_names::kSlotRefGlobal)[i];
  auto* references = alloc_records<ClassReference>(options.class_count);
  for (std::int32_t i = 0; i < options.class_count; ++i) references[i].code = options.default_reference;
  std::int32_t texts_used = 0;
  for (std::int32_t i = 0; i < entries && i < list_count(p, proc_names::kSlotRefCode); ++i) {
    std::int32_t position = list_ints(p, proc_names::kSlotRefPosition)[i] - 1;
    std::int32_t code = list_ints(p, proc_names::kSlotRefCode)[i];
    if (position < 0 || position >= options.class_count) continue;
    ClassReference& ref = references[position];
    ref.code = code;
    if (code == -3) {
      std::int32_t length = 0;
      const char* text = list_text(p, proc_names::kSlotRefText, texts_used++, &length);
      if (text != nullptr) {
        char* copy = static_cast<char*>(alloc_statement_record(length + 1));
        std::copy(text, text + length, copy);
        justify_text(copy, length, 'L', nullptr, nullptr);
        ref.text = copy;
        ref.length = length;
      }
    }
  }
  options.class_references = references;
}

// Flags the later steps test: no fixed effect with CLASS variables, and fixed effects that
// name constructed (EFFECT statement) effects.
void read_fixed_effect_flags(StepOptions& options, const StatementNode* m) {
  std::int32_t count = list_count(m, kSlotEffects);
  auto* const* effects = count > 0 ? static_cast<ParsedEffect* const*>(m->options[kSlotEffects].items) : nullptr;
  options.no_class_in_fixed_effects = 1;
  options.fixed_constructed_effects = 0;
  options.random_constructed_effects = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const ParsedEffect* e = effects[i];
    for (std::int32_t c = 0; c < e->crossed.count; ++c) {
      if (is_effect_code(e->crossed.codes[c])) {
        options.fixed_constructed_effects = 1;
      } else {
        options.no_class_in_fixed_effects = 0;
      }
    }
    if (e->nested.count > 0) options.no_class_in_fixed_effects = 0;
  }
  options.has_constructed_effects = options.fixed_constructed_effects;
}

// The variables of a MODEL effect without nesting or constructed pieces, sorted (continuous
// positions first, then CLASS positions); empty for any other effect.
std::vector<std::pair<int, std::int32_t>> crossed_variables(const ModelEffect& e) {
  std::vector<std::pair<int, std::int32_t>> variables;
  if (e.parsed_name == nullptr || e.split_copy || e.nested_count > 0 || e.piece_count > 0) return variables;
  for (std::int32_t i = 0; i < e.continuous_count; ++i) variables.emplace_back(0, e.continuous[i]);
  for (std::int32_t i = 0; i < e.crossed_count; ++i) variables.emplace_back(1, e.crossed[i]);
  std::sort(variables.begin(), variables.end());
  return variables;
}

// An interaction of the MODEL statement with none of the effects it contains is the cell
// effect alone, as the language reads it; R reads the same product as the interaction with
// all the effects it contains. A note names R's form here; the model stays as written.
void note_interactions_alone(const DesignDescription& fixed) {
  std::vector<std::vector<std::pair<int, std::int32_t>>> sets;
  for (std::int32_t e = 0; e < fixed.effect_count; ++e) sets.push_back(crossed_variables(fixed.effects[e]));
  for (std::int32_t e = 0; e < fixed.effect_count; ++e) {
    const auto& interaction = sets[static_cast<std::size_t>(e)];
    if (interaction.size() < 2 || std::adjacent_find(interaction.begin(), interaction.end()) != interaction.end()) continue;
    bool contains_one = false;
    for (const auto& other : sets) {
      if (!other.empty() && other.size() < interaction.size() &&
          std::includes(interaction.begin(), interaction.end(), other.begin(), other.end())) {
        contains_one = true;
      }
    }
    if (contains_one) continue;
    const std::string name = fixed.effects[e].parsed_name;
    std::string r_form = name;
    std::replace(r_form.begin(), r_form.end(), '*', '|');
    issue_texts_message(kCatalog, msg::kInteractionAlone, {name, name, r_form});
  }
}

}  // namespace

int parse_model_statement(StepOptions& options, ReaderRecords& records, GroupWork& work, const StatementNode* head) {
  int count = count_statements(head, "MODEL");
  if (count == 0) {
    reader_message(msg::kModelRequired);
    end_parse_step(kStatusStatementRefused);
  }
  if (count > 1) {
    reader_message_text(msg::kOnlyOneStatement, "MODEL");
    end_parse_step(kStatusStatementRefused);
  }
  const StatementNode* m = find_statement(head, "MODEL", 0);
  records.print_options->model_solution = option_bit(m, kBitSolution);
  options.noint = option_bit(m, kBitNoint);
  options.zeta = std::max(slot_value(m, kSlotZeta, 1e-08), kSmallestTolerance);

  options.ddf_count = list_count(m, kSlotDdf);
  options.ddf_values = list_doubles(m, kSlotDdf);

  options.response_count = list_count(m, kSlotResponse);
  auto* responses = alloc_records<std::int32_t>(options.response_count);
  options.response_variables = responses;
  for (std::int32_t i = 0; i < options.response_count; ++i) {
    std::int32_t number = list_ints(m, kSlotResponse)[i];
    responses[i] = number;
    const char* name = "";
    std::int32_t length = 0, type = 0;
    bool known = parse_services().variable_info(options.input_data_set, number, &name, &length, &type);
    if (known && type == 2) {
      refuse_character_variable(options.input_data_set, number, kCatalog, msg::kResponseNotNumeric,
                                msg::kResponseNotNumericAtLine);
      end_parse_step(kStatusParseFailed);
    } else if (!known || type != 1) {
      reader_message_text(msg::kResponseNotNumeric, name, length);
      end_parse_step(kStatusParseFailed);
    }
  }
  work.response_scratch = alloc_records<double>(options.response_count);

  read_class_references(options, head);
  read_fixed_effect_flags(options, m);
  if (build_fixed_design(options, work, head, m) != 0) end_parse_step(kStatusAfterError);
  if (options.fixed_design != nullptr) note_interactions_alone(*options.fixed_design);
  // The fixed part has constructed effects when an effect of the built design holds pieces.
  if (const DesignDescription* fixed = options.fixed_design) {
    options.fixed_constructed_effects = 0;
    for (std::int32_t e = 0; e < fixed->effect_count; ++e) {
      if (fixed->effects[e].piece_count > 0) options.fixed_constructed_effects = 1;
    }
    options.has_constructed_effects = options.fixed_constructed_effects;
  }
  // The SIMPLE statistics of the data pass: four doubles per continuous variable of the fixed
  // design, and one more set for the WEIGHT variable.
  const std::int32_t simple_sets =
      (options.fixed_design != nullptr ? options.fixed_design->continuous_count : 0) + (options.weight_given ? 1 : 0);
  if (simple_sets > 0) work.simple_sums = alloc_records<double>(std::int64_t{kSimpleSumSlots} * simple_sets);

  options.ddfm = slot_given(m, kSlotDdfm) ? static_cast<Ddfm>(saturate_to_int32(slot_value(m, kSlotDdfm, -1))) : Ddfm::kUnresolved;
  options.model_cl = option_bit(m, kBitCl);
  options.alpha = slot_value(m, kSlotAlpha, 0.05);
  if (slot_given(m, kSlotAlpha)) options.model_cl = 1;
  if (options.model_cl) records.print_options->model_solution = 1;
  return 0;
}
