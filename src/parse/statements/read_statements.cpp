// read_statements: after the host parse, checks the outcome and runs the statement readers
// in their fixed order; records the time spent when a PERFORMANCE statement asks for it.
#include "design/unknown_level_rule.h"
#include "host/step_codes.h"
#include "parse/effects/parse_services.h"
#include "host/host_ops.h"
#include "parse/parse_setup.h"
#include "parse/statements/option_ranges.h"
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
  resolve_subject_group_effects(options, records, work, status);
  DesignDescription* others[] = {work.designs.random, work.designs.subject, work.designs.group, work.designs.repeated};
  build_unknown_level_rule(work.designs.fixed, others, 4);
  if (options.performance != nullptr) work.phase_times.parse = parse_services().clock_seconds() - start;
  return 0;
}

void parse_statements(StepOptions& options, GroupWork& work, StepStatus& status) {
  set_option_defaults(options, work);
  run_step_parse();
  read_statements(options, work, status, current_parse_context());
  if (host_state_dump_requested() != 0) {
    std::string json = format_statement_state_json(options, work);
    host_write_state_dump(json.data(), static_cast<std::int64_t>(json.size()));
  }
}
