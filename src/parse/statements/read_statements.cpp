// read_statements: after the host parse, checks the outcome and runs the statement readers
// in their fixed order; records the time spent when a PERFORMANCE statement asks for it.
#include "state/proc_state.h"
#include "host/step_codes.h"
#include "parse/effects/parse_services.h"
#include "host/host_ops.h"
#include "parse/parse_setup.h"
#include "parse/statements/state_dump.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"

void* alloc_statement_record(std::int64_t size) { return parse_services().allocate_zeroed(size); }

int read_statements(ProcState* state, qor::abi::ParseContext* context) {
  double start = parse_services().clock_seconds();
  if (context->parse_status != 0) end_parse_step(context->parse_status);
  const StatementNode* head = context->first_statement;
  if (head == nullptr) end_parse_step(kStatusParseFailed);
  if (state->options.summary == nullptr) state->options.summary = alloc_records<StatementSummary>(1);
  if (state->options.print_options == nullptr) state->options.print_options = alloc_records<PrintOptions>(1);

  parse_proc_statement(state, head);
  parse_model_statement(state, head);
  parse_random_statements(state, head);
  parse_repeated_statement(state, head);
  parse_nloptions_statement(state, head);
  parse_contrast_statements(state, head);
  parse_estimate_statements(state, head);
  parse_lsmeans_statements(state, head);
  parse_output_statement(state, head);
  parse_parms_statement(state, head);
  parse_test_statements(state, head);
  parse_performance_statement(state, head);
  resolve_subject_group_effects(state);
  if (state->options.performance != nullptr) state->options.performance->parse_time = parse_services().clock_seconds() - start;
  return 0;
}

void parse_statements(ProcState* state) {
  set_option_defaults(state);
  run_step_parse(state);
  read_statements(state, current_parse_context());
  if (host_state_dump_requested() != 0) {
    std::string json = format_statement_state_json(*state);
    host_write_state_dump(json.data(), static_cast<std::int64_t>(json.size()));
  }
}
