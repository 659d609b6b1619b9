// The PARMS statement into the ParmsStatement, the NLOPTIONS node kept whole for the optimizer
// with its technique checked, and the PERFORMANCE record.
#include "state/step_options.h"
#include "state/group_work.h"
#include "host/step_codes.h"
#include "numeric/int_conversion.h"
#include "parse/effects/parse_services.h"
#include "qor/abi/dataset.h"
#include "qor/abi/optimizer_bridge.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"

namespace {

using namespace statement_names::parms;
namespace nloptions_names = statement_names::nloptions;
namespace performance_names = statement_names::performance;

// At most one statement of the name; false when there is none.
bool single_statement(const StatementNode* head, const char* name) {
  int count = count_statements(head, name);
  if (count > 1) {
    reader_message_text(msg::kOnlyOneStatement, name);
    end_parse_step(kStatusStatementRefused);
  }
  return count == 1;
}

// Opens the PARMSDATA= data set against the input data set. One that cannot be opened is
// reported and reading goes on; the grid search then refuses the fit rather than start it from
// other values than the ones asked for. The input data set itself, and a data set that an
// output of the step (OUTPUT, BLUP=) would replace, are refused: the step ends.
void open_parms_data(StepOptions& options, ParmsStatement* parms) {
  auto* request = static_cast<DataSetRequest*>(parms->data_set);
  const std::int32_t opened = parse_services().open_data_set(options.input_data_set, request);
  if (opened == kOpenNamesTheInput || opened == kOpenNamesAnOutput) {
    reader_message_text(opened == kOpenNamesTheInput ? msg::kParmsDataIsInput : msg::kParmsDataIsOutput, "PARMSDATA=");
    end_parse_step(kStatusStatementRefused);
  }
  if (opened == 0) parms->parms_data = request->data_set;
  if (parms->parms_data == nullptr) reader_message_text(msg::kDataSetNotOpened, "PARMSDATA=");
}

}  // namespace

int parse_nloptions_statement(StepOptions& options, ReaderRecords& records, GroupWork& work, const StatementNode* head) {
  work.technique = -1;
  records.summary->nloptions_node = nullptr;
  if (!single_statement(head, "NLOPTIONS")) return 0;
  const StatementNode* n = find_statement(head, "NLOPTIONS", 0);
  records.summary->nloptions_node = n;
  records.summary->nloptions_statements = 1;
  work.technique = saturate_to_int32(slot_value(n, nloptions_names::kSlotTechnique, -1));
  // The statement names techniques the optimization library does not run; -1: not given.
  if (work.technique != -1 && !is_library_technique(work.technique)) {
    reader_message(msg::kUnknownTechnique);
    end_parse_step(kStatusStatementRefused);
  }
  return 0;
}

int parse_parms_statement(StepOptions& options, GroupWork& work, const StatementNode* head) {
  if (!single_statement(head, "PARMS")) return 0;
  const StatementNode* n = find_statement(head, "PARMS", 0);
  auto* parms = alloc_records<ParmsStatement>(1);
  options.noiter = option_bit(n, kBitNoiter);
  if (option_bit(n, kBitNobound)) options.nobound = 1;
  // Accepted for programs written for other settings; the fit does not use them.
  if (option_bit(n, kBitMivque)) reader_message_text(msg::kParmsOptionNoEffect, "MIVQUE");
  if (option_bit(n, kBitPnumder)) reader_message_text(msg::kParmsOptionNoEffect, "PNUMDER");
  parms->value_count = list_count(n, kSlotValues);
  parms->group_count = list_count(n, kSlotGroupEnds);
  options.lowerb_count = list_count(n, kSlotLowerb);
  options.upperb_count = list_count(n, kSlotUpperb);
  parms->data_set = slot_given(n, kSlotData) ? n->options[kSlotData].handle : nullptr;
  if (parms->data_set != nullptr) open_parms_data(options, parms);
  parms->values = list_doubles(n, kSlotValues);
  parms->group_ends = list_ints(n, kSlotGroupEnds);
  parms->single_group = !option_bit(n, kBitGroups);
  parms->parameter_count = parms->single_group ? parms->value_count : parms->group_count;

  parms->held_count = list_count(n, kSlotHold);
  parms->held = list_doubles(n, kSlotHold);  // positions from 1, held in an int by the range check
  if (option_bit(n, kBitHold)) {
    if (parms->held_count == 0) parms->held_count = -1;
    work.noprofile = 1;
    options.noiter = 0;
  }
  if (option_bit(n, kBitHoldAll)) {
    parms->held_count = -1;
    parms->held = nullptr;
    work.noprofile = 1;
    options.noiter = 0;
  }
  options.lowerb_values = options.lowerb_count > 0 ? list_doubles(n, kSlotLowerb) : nullptr;
  options.upperb_values = options.upperb_count > 0 ? list_doubles(n, kSlotUpperb) : nullptr;
  if (options.lowerb_count > 0 || options.upperb_count > 0) work.noprofile = 1;
  if (options.blup) work.noprofile = 1;
  options.parms = parms;
  return 0;
}

int parse_performance_statement(StepOptions& options, const StatementNode* head) {
  if (!single_statement(head, "PERFORMANCE")) return 0;
  const StatementNode* n = find_statement(head, "PERFORMANCE", 0);
  auto* record = alloc_records<PerformanceRecord>(1);
  record->details = option_bit(n, performance_names::kBitDetails);
  record->thread_levelize = option_bit(n, performance_names::kBitThreadLevelize);
  record->levelize_only = option_bit(n, performance_names::kBitLevelizeOnly);
  options.performance = record;
  return 0;
}
