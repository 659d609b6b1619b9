// The procedure statement with the BY, CLASS, ID and WEIGHT statements, whose options the
// grammar stores in the procedure statement's own option record.
#include <algorithm>
#include <string>
#include <string_view>

#include "state/step_options.h"
#include "state/group_work.h"
#include "host/step_codes.h"
#include "numeric/int_conversion.h"
#include "parse/effects/parse_services.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "host/message_names.h"

namespace {

// SINGULAR= and SINGRES= share the first default, while SINGCHOL= has its own, a hundred times
// larger. kSmallestTolerance is no default but the floor that all three are raised to.
constexpr double kDefaultSingular = 1.110223024625157e-12;
constexpr double kDefaultSingchol = 1.110223024625157e-10;
constexpr double kSmallestTolerance = 1.110223024625157e-16;
constexpr double kDefaultBlupTolerance = 1.053671212772351e-08;
constexpr double kStatementSingular = 1e-4;  // CONTRAST, ESTIMATE and LSMEANS default

using namespace statement_names::proc;

// The parse node holds signed numbers and the options want unsigned ones, so the list is copied
// into a new array. Both callers ask for a copy only when count is above zero.
std::uint32_t* copy_variable_numbers(const StatementNode* n, int slot, std::int32_t count) {
  auto* numbers = alloc_records<std::uint32_t>(count);
  const std::int32_t* items = list_ints(n, slot);
  for (std::int32_t i = 0; i < count; ++i) numbers[i] = static_cast<std::uint32_t>(items[i]);
  return numbers;
}

}  // namespace

int parse_proc_statement(StepOptions& options, ReaderRecords& records, GroupWork& work, const StatementNode* head) {
  const StatementNode* p = head;
  // The data set handle is read first because the WEIGHT check below looks its variable up in it.
  // No return follows end_parse_step here or further down, so the code relies on that call not
  // coming back.
  options.input_data_set = p->options[kSlotData].handle;
  if (options.input_data_set == nullptr) {
    reader_message(msg::kNoInputDataSet);
    end_parse_step(kStatusNoData);
  }
  options.order = saturate_to_int32(slot_value(p, kSlotOrder, 2));
  options.class_count = list_count(p, kSlotClass);
  // An absent NOCLPRINT is stored as the largest 32-bit integer, which keeps a stored 0 distinct
  // from the option not being given.
  options.noclprint = slot_given(p, kSlotNoclprint) ? saturate_to_int32(slot_value(p, kSlotNoclprint, 0)) : 2147483647;
  options.maxclprint = saturate_to_int32(slot_value(p, kSlotMaxclprint, 20));

  options.noitprint = option_bit(p, kBitNoitprint);
  options.itdetails = option_bit(p, kBitItdetails);
  options.nlprint = option_bit(p, kBitNlprint);
  options.noprint = option_bit(p, kBitNoprint);
  options.noinfo = option_bit(p, kBitNoinfo);
  options.lognote = option_bit(p, kBitLognote);
  options.ranks = option_bit(p, kBitRanks);
  options.nofit = option_bit(p, kBitNofit);
  work.noprofile = option_bit(p, kBitNoprofile);
  work.no_analytic_hessian = option_bit(p, kBitHessfidi);
  work.dud = option_bit(p, kBitDud);
  // The print options record must exist by now; start_reader_records allocates it and lets
  // options.print_options point to the same record.
  records.print_options->mmeq = option_bit(p, kBitMmeq);
  records.print_options->simple = option_bit(p, kBitSimple);
  records.print_options->sparsity = option_bit(p, kBitSparsity);

  options.iteration_limit = -1;
  options.statement_singular = kStatementSingular;
  options.ic = saturate_to_int32(slot_value(p, kSlotIc, 3));
  options.em_absfconv = slot_value(p, kSlotEmAbsfconv, 0);
  options.em_fconv = slot_value(p, kSlotEmFconv, 0);
  options.em_absxconv = slot_value(p, kSlotEmAbsxconv, 0);
  options.em_xconv = slot_value(p, kSlotEmXconv, 1e-06);
  options.em_maxiter = saturate_to_int32(slot_value(p, kSlotEmMaxiter, 200));
  options.method = static_cast<FitMethod>(saturate_to_int32(slot_value(p, kSlotMethod, 1)));
  options.class_count = list_count(p, kSlotClass);

  // A given value below the floor is raised to it: SINGULAR=0 becomes 1.110223024625157e-16,
  // whereas leaving the option out gives 1.110223024625157e-12.
  options.singular = std::max(slot_value(p, kSlotSingular, kDefaultSingular), kSmallestTolerance);
  options.singres = std::max(slot_value(p, kSlotSingres, kDefaultSingular), kSmallestTolerance);
  options.singchol = std::max(slot_value(p, kSlotSingchol, kDefaultSingchol), kSmallestTolerance);
  // NOPRINT overrides the iteration printing bits read above, so this has to come after them.
  if (options.noprint) {
    options.nlprint = 0;
    options.noitprint = 1;
    options.itdetails = 0;
  }
  options.namelen = saturate_to_int32(slot_value(p, kSlotNamelen, 20));

  // The state dump later finds the procedure and MODEL statements through this pointer.
  records.summary->first_statement = p;
  if (p->next == nullptr) {
    reader_message(msg::kNoStatements);
    end_parse_step(kStatusParseFailed);
  }

  options.by_count = list_count(p, kSlotBy);
  if (options.by_count > 0) options.by_variables = copy_variable_numbers(p, kSlotBy, options.by_count);
  options.id_count = list_count(p, kSlotId);
  options.id_variables = options.id_count > 0 ? copy_variable_numbers(p, kSlotId, options.id_count) : nullptr;

  // The variables of all WEIGHT statements gather in one list and the first one is used;
  // warn_statements_that_do_nothing reports the others.
  if (list_count(p, kSlotWeight) > 0) {
    options.weight_given = 1;
    options.weight_variable = list_ints(p, kSlotWeight)[0];
    const char* name = nullptr;
    std::int32_t length = 0, type = 0;
    // Type 1 is numeric. For a character variable (type 2) the message can quote a text value and
    // its line; a failed lookup that leaves type at 0 gets the general message.
    if (!parse_services().variable_info(options.input_data_set, options.weight_variable, &name, &length, &type) ||
        type != 1) {
      std::string line;
      std::string_view text;
      if (type == 2 && first_text_value(options.input_data_set, options.weight_variable, &line, &text)) {
        issue_texts_message(kCatalog, msg::kWeightNotNumericAtLine,
                            {std::string_view(name, static_cast<std::size_t>(length)), line, text});
      } else {
        reader_message_text(msg::kVariableNotNumeric, "WEIGHT");
      }
      end_parse_step(kStatusParseFailed);
    }
  }

  // -1 marks TRUNCATE as absent, since 0 can be a stored length.
  options.truncate = option_bit(p, kBitTruncate) ? saturate_to_int32(slot_value(p, kSlotTruncate, 0)) : -1;

  options.blup = option_bit(p, kBitBlup);
  if (options.blup) {
    options.blup_method = static_cast<BlupMethod>(saturate_to_int32(slot_value(p, kSlotBlupMethod, 2)));
    options.blup_maxiter = saturate_to_int32(slot_value(p, kSlotBlupMaxiter, -1));
    options.blup_itprint = saturate_to_int32(slot_value(p, kSlotBlupItprint, 10));
    options.blup_tol = slot_value(p, kSlotBlupTol, kDefaultBlupTolerance);
    // A missing BLUP data set is reported here, but reading goes on.
    options.blup_data_set = p->options[kSlotBlupData].given ? p->options[kSlotBlupData].handle : nullptr;
    if (options.blup_data_set == nullptr) reader_message(msg::kBlupWithoutDataSet);
    // ITPRINT defaults to 10, so BLUP switches NLPRINT off unless a 0 is given. This must precede
    // the NLPRINT test below, which would otherwise suppress the iteration history.
    if (options.blup_itprint != 0) options.nlprint = 0;
  }
  if (options.nlprint) {
    options.noitprint = 1;
    options.itdetails = 0;
  }
  return 0;
}
