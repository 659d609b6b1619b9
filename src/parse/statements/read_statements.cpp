// read_statements: after the host parse, checks the outcome and runs the statement readers
// in their fixed order; records the time spent when a PERFORMANCE statement asks for it.
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "design/unknown_level_rule.h"
#include "host/step_codes.h"
#include "parse/effects/parse_services.h"
#include "host/host_ops.h"
#include "parse/parse_setup.h"
#include "parse/statements/option_ranges.h"
#include "parse/statement_names.h"
#include "host/message_names.h"
#include "state/step_status.h"
#include "parse/statements/state_dump.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "state/group_work.h"
#include "state/step_options.h"

void* alloc_statement_record(std::int64_t size) { return parse_services().allocate_zeroed(size); }

void start_reader_records(StepOptions& options, ReaderRecords& records) {
  records = ReaderRecords{};
  records.summary = alloc_records<StatementSummary>(1);
  records.print_options = alloc_records<PrintOptions>(1);
  options.summary = records.summary;
  options.print_options = records.print_options;
}

namespace {

// Nothing given in a statement node: no option bit set, no slot written other than the lists
// in `lists` (slots the statement opens before their first item), and those lists empty.
bool gives_nothing(const StatementNode* n, std::initializer_list<int> lists) {
  for (std::int32_t slot = 0; slot < n->slot_count; ++slot) {
    const bool list = std::find(lists.begin(), lists.end(), slot) != lists.end();
    if (list ? list_count(n, slot) > 0 : slot_given(n, slot)) return false;
  }
  for (std::uint8_t byte : n->bits) {
    if (byte != 0) return false;
  }
  return true;
}

// A BY, CLASS, ID, PARMS or NLOPTIONS statement that lists nothing is read but does nothing;
// it says so, as TEST and LSMEANS without effects do, and the step ends with a warning.
void warn_statements_that_do_nothing(const StatementNode* head, StepStatus& status) {
  const auto warn = [&](std::int32_t number) {
    reader_message(number);
    raise_step_status(status, kStatusWarning);
  };
  using namespace statement_names;
  if (option_bit(head, proc::kBitEmptyBy)) warn(msg::kByWithoutVariables);
  if (option_bit(head, proc::kBitEmptyClass)) warn(msg::kClassWithoutVariables);
  if (option_bit(head, proc::kBitEmptyId)) warn(msg::kIdWithoutVariables);
  for (const StatementNode* n = next_statement(head, nullptr, "PARMS"); n != nullptr; n = next_statement(head, n, "PARMS")) {
    if (gives_nothing(n, {parms::kSlotValues, parms::kSlotGroupEnds, parms::kSlotHold, parms::kSlotLowerb,
                          parms::kSlotUpperb})) {
      warn(msg::kParmsWithoutValues);
    }
  }
  for (const StatementNode* n = next_statement(head, nullptr, "NLOPTIONS"); n != nullptr;
       n = next_statement(head, n, "NLOPTIONS")) {
    if (gives_nothing(n, {})) warn(msg::kNloptionsWithoutOptions);
  }
  // The WEIGHT statements' variables gather in one list, of which the first weights the
  // observations: each further WEIGHT statement does nothing.
  const std::int32_t weights = list_count(head, proc::kSlotWeight);
  const auto weight_name = [&](std::int32_t k) {
    const char* name = nullptr;
    std::int32_t length = 0, type = 0;
    if (!parse_services().variable_info(head->options[proc::kSlotData].handle, list_ints(head, proc::kSlotWeight)[k],
                                        &name, &length, &type) ||
        name == nullptr) {
      return std::string_view();
    }
    return std::string_view(name, static_cast<std::size_t>(std::max(length, 0)));
  };
  for (std::int32_t k = 1; k < weights; ++k) {
    issue_texts_message(kCatalog, msg::kExtraWeightStatement, {weight_name(k), weight_name(0)});
    raise_step_status(status, kStatusWarning);
  }
}

}  // namespace

int read_statements(StepOptions& options, GroupWork& work, StepStatus& status, qor::abi::ParseContext* context) {
  double start = parse_services().clock_seconds();
  if (context->parse_status != 0) end_parse_step(context->parse_status);
  const StatementNode* head = context->first_statement;
  if (head == nullptr) end_parse_step(kStatusParseFailed);
  check_option_ranges(head);
  ReaderRecords records;
  start_reader_records(options, records);

  parse_proc_statement(options, records, work, head);
  parse_model_statement(options, records, work, head);
  parse_random_statements(options, records, work, head);
  parse_repeated_statement(options, records, work, head);
  parse_nloptions_statement(options, records, work, head);
  parse_contrast_statements(options, records, status, head);
  parse_estimate_statements(options, records, status, head);
  parse_lsmeans_statements(options, records, status, head);
  parse_output_statement(options, records, head);
  parse_parms_statement(options, work, head);
  parse_test_statements(options, status, head);
  parse_performance_statement(options, head);
  warn_statements_that_do_nothing(head, status);
  resolve_subject_group_effects(options, records, work, status);
  DesignDescription* others[] = {work.designs.random, work.designs.subject, work.designs.group, work.designs.repeated};
  build_unknown_level_rule(work.designs.fixed, others, 4);
  if (options.performance != nullptr) work.phase_times.parse = parse_services().clock_seconds() - start;
  return 0;
}

void parse_statements(StepOptions& options, GroupWork& work, StepStatus& status) {
  set_option_defaults(options, work);
  run_step_parse();
  warn_unknown_debug_words(status);
  read_statements(options, work, status, current_parse_context());
  if (host_state_dump_requested() != 0) {
    std::string json = format_statement_state_json(options, work);
    host_write_state_dump(json.data(), static_cast<std::int64_t>(json.size()));
  }
}
