// The procedure statement with the BY, CLASS, ID and WEIGHT statements, whose options the
// grammar stores in the procedure statement's own option record.
#include <algorithm>
#include <string>
#include <string_view>

#include "state/proc_state.h"
#include "host/step_codes.h"
#include "numeric/int_conversion.h"
#include "parse/effects/parse_services.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "host/message_names.h"

namespace {

constexpr double kDefaultSingular = 1.110223024625157e-12;
constexpr double kDefaultSingchol = 1.110223024625157e-10;
constexpr double kSmallestTolerance = 1.110223024625157e-16;
constexpr double kDefaultBlupTolerance = 1.053671212772351e-08;
constexpr double kStatementSingular = 1e-4;  // CONTRAST, ESTIMATE and LSMEANS default

using namespace statement_names::proc;

std::uint32_t* copy_variable_numbers(const StatementNode* n, int slot, std::int32_t count) {
  auto* numbers = alloc_records<std::uint32_t>(count);
  const std::int32_t* items = list_ints(n, slot);
  for (std::int32_t i = 0; i < count; ++i) numbers[i] = static_cast<std::uint32_t>(items[i]);
  return numbers;
}

}  // namespace

int parse_proc_statement(ProcState* state, const StatementNode* head) {
  const StatementNode* p = head;
  state->options.input_data_set = p->options[kSlotData].handle;
  if (state->options.input_data_set == nullptr) {
    reader_message(msg::kNoInputDataSet);
    end_parse_step(kStatusNoData);
  }
  state->options.order = saturate_to_int32(slot_value(p, kSlotOrder, 2));
  state->options.class_count = list_count(p, kSlotClass);
  state->options.noclprint = slot_given(p, kSlotNoclprint) ? saturate_to_int32(slot_value(p, kSlotNoclprint, 0)) : 2147483647;
  state->options.maxclprint = saturate_to_int32(slot_value(p, kSlotMaxclprint, 20));

  state->options.noitprint = option_bit(p, kBitNoitprint);
  state->options.itdetails = option_bit(p, kBitItdetails);
  state->options.nlprint = option_bit(p, kBitNlprint);
  state->options.noprint = option_bit(p, kBitNoprint);
  state->options.noinfo = option_bit(p, kBitNoinfo);
  state->options.lognote = option_bit(p, kBitLognote);
  state->options.ranks = option_bit(p, kBitRanks);
  state->options.nofit = option_bit(p, kBitNofit);
  state->work.noprofile = option_bit(p, kBitNoprofile);
  state->work.no_analytic_hessian = option_bit(p, kBitHessfidi);
  state->work.dud = option_bit(p, kBitDud);
  state->options.print_options->mmeq = option_bit(p, kBitMmeq);
  state->options.print_options->simple = option_bit(p, kBitSimple);
  state->options.print_options->sparsity = option_bit(p, kBitSparsity);

  state->options.iteration_limit = -1;
  state->options.statement_singular = kStatementSingular;
  state->options.ic = saturate_to_int32(slot_value(p, kSlotIc, 3));
  state->options.em_absfconv = slot_value(p, kSlotEmAbsfconv, 0);
  state->options.em_fconv = slot_value(p, kSlotEmFconv, 0);
  state->options.em_absxconv = slot_value(p, kSlotEmAbsxconv, 0);
  state->options.em_xconv = slot_value(p, kSlotEmXconv, 1e-06);
  state->options.em_maxiter = saturate_to_int32(slot_value(p, kSlotEmMaxiter, 200));
  state->options.method = static_cast<FitMethod>(saturate_to_int32(slot_value(p, kSlotMethod, 1)));
  state->options.class_count = list_count(p, kSlotClass);

  state->options.singular = std::max(slot_value(p, kSlotSingular, kDefaultSingular), kSmallestTolerance);
  state->options.singres = std::max(slot_value(p, kSlotSingres, kDefaultSingular), kSmallestTolerance);
  state->options.singchol = std::max(slot_value(p, kSlotSingchol, kDefaultSingchol), kSmallestTolerance);
  if (state->options.noprint) {
    state->options.nlprint = 0;
    state->options.noitprint = 1;
    state->options.itdetails = 0;
  }
  state->options.namelen = saturate_to_int32(slot_value(p, kSlotNamelen, 20));

  state->options.summary->first_statement = p;
  if (p->next == nullptr) {
    reader_message(msg::kNoStatements);
    end_parse_step(kStatusParseFailed);
  }

  state->options.by_count = list_count(p, kSlotBy);
  if (state->options.by_count > 0) state->options.by_variables = copy_variable_numbers(p, kSlotBy, state->options.by_count);
  state->options.id_count = list_count(p, kSlotId);
  state->options.id_variables = state->options.id_count > 0 ? copy_variable_numbers(p, kSlotId, state->options.id_count) : nullptr;

  if (list_count(p, kSlotWeight) > 0) {
    state->options.weight_given = 1;
    state->options.weight_variable = list_ints(p, kSlotWeight)[0];
    const char* name = nullptr;
    std::int32_t length = 0, type = 0;
    if (!parse_services().variable_info(state->options.input_data_set, state->options.weight_variable, &name, &length, &type) ||
        type != 1) {
      std::string line;
      std::string_view text;
      if (type == 2 && first_text_value(state->options.input_data_set, state->options.weight_variable, &line, &text)) {
        issue_texts_message(kCatalog, msg::kWeightNotNumericAtLine,
                            {std::string_view(name, static_cast<std::size_t>(length)), line, text});
      } else {
        reader_message_text(msg::kVariableNotNumeric, "WEIGHT");
      }
      end_parse_step(kStatusParseFailed);
    }
  }

  state->options.truncate = option_bit(p, kBitTruncate) ? saturate_to_int32(slot_value(p, kSlotTruncate, 0)) : -1;

  state->options.blup = option_bit(p, kBitBlup);
  if (state->options.blup) {
    state->options.blup_method = static_cast<BlupMethod>(saturate_to_int32(slot_value(p, kSlotBlupMethod, 2)));
    double maxiter = slot_value(p, kSlotBlupMaxiter, -1);
    if (maxiter > 2147483647.0) {
      reader_message_integer(msg::kBlupMaxiterTooLarge, 2147483647);
      end_parse_step(kStatusParseFailed);
    }
    state->options.blup_maxiter = saturate_to_int32(maxiter);
    state->options.blup_itprint = saturate_to_int32(slot_value(p, kSlotBlupItprint, 10));
    state->options.blup_tol = slot_value(p, kSlotBlupTol, kDefaultBlupTolerance);
    state->options.blup_data_set = p->options[kSlotBlupData].given ? p->options[kSlotBlupData].handle : nullptr;
    if (state->options.blup_data_set == nullptr) reader_message(msg::kBlupWithoutDataSet);
    if (state->options.blup_itprint != 0) state->options.nlprint = 0;
  }
  if (state->options.nlprint) {
    state->options.noitprint = 1;
    state->options.itdetails = 0;
  }
  return 0;
}
