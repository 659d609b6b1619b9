// The OUTPUT statement into the OutputRequest: one OutputStatNode per requested statistic
// (kind, BLUP or NOBLUP variant, optional name), the ALLSTATS additions and the summary
// flags the data pass and the output code test.
#include "state/step_options.h"
#include "host/step_codes.h"
#include "parse/effects/parse_services.h"
#include "parse/statements/output_requests.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "parse/statements/statement_records.h"
#include "parse/text_utils.h"
#include "host/message_names.h"

namespace {

using namespace statement_names::output;
constexpr double kCodeBlup = -1, kCodeNoblup = -2;

// Slots of statistic kind k: names 4k-3, variant codes 4k-2, their ends 4k-1, name ends 4k.
int names_slot(int kind) { return 4 * kind - 3; }
// The four slots of a kind lie together, so kind 1 uses slots 1 to 4 and kind 8 uses 29 to 32.
int codes_slot(int kind) { return 4 * kind - 2; }
int code_ends_slot(int kind) { return 4 * kind - 1; }
int name_ends_slot(int kind) { return 4 * kind; }

// The ends are running totals: an occurrence owns the codes from the previous end up to its own.
// It starts as BLUP and the last code of the two wins. With ends {0, 2} and codes {-1, -2},
// occurrence 0 has no codes and stays 1, while occurrence 1 ends as 0.
int occurrence_variant(const StatementNode* n, int kind, int occurrence) {
  const std::int32_t* ends = list_ints(n, code_ends_slot(kind));
  const double* codes = list_doubles(n, codes_slot(kind));
  std::int32_t start = occurrence == 0 ? 0 : ends[occurrence - 1];
  int variant = 1;
  for (std::int32_t i = start; i < ends[occurrence]; ++i) {
    if (variant == 1 && codes[i] == kCodeNoblup) variant = 0;
    else if (variant == 0 && codes[i] == kCodeBlup) variant = 1;
  }
  return variant;
}

// The name of an occurrence (null when none), pointing into the statement's name list.
OutputName* occurrence_name(const StatementNode* n, int kind, int occurrence) {
  // The list of name ends may be shorter than the list of occurrences, so its length is tested
  // before it is indexed.
  if (list_count(n, name_ends_slot(kind)) <= occurrence) return nullptr;
  const std::int32_t* ends = list_ints(n, name_ends_slot(kind));
  std::int32_t start = occurrence == 0 ? 0 : ends[occurrence - 1];
  if (ends[occurrence] <= start) return nullptr;
  const char* text = nullptr;
  std::int64_t length = 0;
  // Of several names in one occurrence the last is taken. With ends {1, 1, 3} occurrence 1 has
  // none and occurrence 2 gets the name at index 2, counted from 0.
  if (get_list_name(n->options[names_slot(kind)].items, ends[occurrence] - 1, &text, &length) != 0) return nullptr;
  auto* name = alloc_records<OutputName>(1);
  name->length = length;
  name->text = text;
  return name;
}

void add_user_requests(OutputRequest& request, const StatementNode* n, int kind) {
  // The statement's option bit for a statistic has the same number as its kind.
  if (!option_bit(n, kind)) return;
  std::int32_t occurrences = list_count(n, code_ends_slot(kind));
  for (std::int32_t i = 0; i < occurrences; ++i)
    add_output_request(request, kind, occurrence_variant(n, kind, i), i, occurrence_name(n, kind, i));
}

}  // namespace

// The user's own requests go first, so that ALLSTATS adds only the variants whose flag is still 0
// and does not double a named one. The caller must have set allstats before.
int add_predicted_requests(OutputRequest& request, const StatementNode* n) {
  add_user_requests(request, n, kStatPred);
  if (request.allstats) {
    for (int variant : {0, 1})
      if (!request.request_flags[2 * kStatPred - 2 + variant]) add_output_request(request, kStatPred, variant, variant, nullptr);
  }
  return 0;
}

int parse_output_statement(StepOptions& options, ReaderRecords& records, const StatementNode* head) {
  int count = count_statements(head, "OUTPUT");
  if (count == 0) return 0;
  if (count > 1) {
    reader_message_text(msg::kOnlyOneStatement, "OUTPUT");
    end_parse_step(kStatusStatementRefused);
  }
  const StatementNode* n = find_statement(head, "OUTPUT", 0);
  records.summary->output_statements = 1;
  records.summary->output_node = n;
  void* data_set = slot_given(n, kSlotData) ? n->options[kSlotData].handle : nullptr;
  // Without a data set the statement is reported and dropped: the summary count goes back to 0, no
  // request is made and the step goes on.
  if (data_set == nullptr) {
    reader_message(msg::kNoOutputDataSet);
    records.summary->output_statements = 0;
    return 0;
  }
  OutputRequest* request = new_output_request();
  request->data_set = data_set;
  request->allstats = option_bit(n, kBitAllstats);
  request->nomiss = option_bit(n, kBitNomiss);
  request->novar = option_bit(n, kBitNovar);
  request->unique_names = !option_bit(n, kBitNounique);
  add_predicted_requests(*request, n);
  for (int kind = kStatStd; kind <= kStatVariance; ++kind) {
    add_user_requests(*request, n, kind);
    if (!request->allstats) continue;
    // Index 2k-2 is the NOBLUP variant and 2k-1 the BLUP one, so STD (kind 2) tests flags 2 and 3.
    if (!request->request_flags[2 * kind - 2]) add_output_request(*request, kind, 0, 0, nullptr);
    if (!request->request_flags[2 * kind - 1]) add_output_request(*request, kind, 1, 1, nullptr);
  }
  request->alpha = slot_value(n, kSlotAlpha, 0.05);
  // The OUTPUT data set copies the input variables unless NOVAR (or an ID statement) limits them.
  if (options.input_variable_count == 0 && !request->novar) {
    parse_services().prepare_reread(options.input_data_set, &options.input_variable_count);
  }
  // Both records point to the same request, so a change through one is seen through the other.
  records.output_request = request;
  options.output_request = request;
  return 0;
}
