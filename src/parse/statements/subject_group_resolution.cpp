// The last step of statement reading: distinct SUBJECT= and GROUP= effects with each
// statement's index, the model kind, the DDFM default, METHOD=EMREML limited to variance
// components, the NOPROFILE and residual-scaling rules, SUBJECT and GROUP coefficient lists
// of CONTRAST and ESTIMATE, TEST matching and the OUTPUT flags under BLUP=.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "design/design_builder.h"
#include "design/design_description.h"
#include "host/step_codes.h"
#include "state/step_options.h"
#include "state/group_work.h"
#include "state/step_status.h"
#include "host/host_memory.h"
#include "parse/effects/parsed_effect.h"
#include "parse/statements/parsed_effect_relation.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"
#include "parse/statements/statement_readers.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"

namespace {

void refuse_constructed(const ParsedEffect* e, const char* option) {
  for (const CodeList* list : {&e->crossed, &e->nested}) {
    for (std::int32_t c = 0; c < list->count; ++c) {
      if (is_effect_code(list->codes[c])) {
        reader_message_text(msg::kConstructedNotSupported, option);
        end_parse_step(kStatusStatementRefused);
      }
    }
  }
}

// Index of `e` among the distinct effects, adding it when new.
std::int32_t distinct_index(std::vector<const ParsedEffect*>& distinct, const ParsedEffect* e, const char* option) {
  refuse_constructed(e, option);
  for (size_t i = 0; i < distinct.size(); ++i)
    if (parsed_effect_relation(distinct[i], e) == 0) return static_cast<std::int32_t>(i);
  distinct.push_back(e);
  return static_cast<std::int32_t>(distinct.size() - 1);
}

// The SUBJECT= or GROUP= design of the distinct effects, sharing the fixed design's
// variable tables; null without effects or without a fixed design (readers without a host).
DesignDescription* build_distinct_design(const StepOptions& options, std::vector<const ParsedEffect*>& distinct) {
  if (distinct.empty() || options.fixed_design == nullptr) return nullptr;
  auto* design = static_cast<DesignDescription*>(alloc_main_zeroed(sizeof(DesignDescription)));
  build_effect_design(design, options.fixed_design, const_cast<ParsedEffect* const*>(distinct.data()),
                      static_cast<std::int32_t>(distinct.size()));
  return design;
}

ModelEffect* design_effect(DesignDescription* design, std::int32_t index) {
  return design != nullptr && index >= 0 ? &design->effects[index] : nullptr;
}

// SUBJECT and GROUP coefficients need a design with exactly one distinct effect: a statement
// that gives them with more is refused, as every refused statement is, with a WARNING and
// step status 4. Returns the list, or null when no statement of it stays active.
EstimateStatementList* check_coefficient_lists(StepStatus& status, EstimateStatementList* list, std::int32_t subjects,
                                               std::int32_t groups) {
  if (list == nullptr) return nullptr;
  bool any_active = false;
  for (std::int32_t i = 0; i < list->count; ++i) {
    EstimateStatement& s = list->statements[i];
    if (!s.active) continue;
    const char* name = s.kind == 'c' ? "CONTRAST" : "ESTIMATE";
    if (s.subject_values != nullptr && subjects == 0) {
      s.subject_values = nullptr;
      s.subject_group_ends = nullptr;
    }
    if (s.group_values != nullptr && groups == 0) {
      s.group_values = nullptr;
      s.group_group_ends = nullptr;
    }
    if ((s.subject_values != nullptr && subjects > 1) || (s.group_values != nullptr && groups > 1)) {
      reader_message_text(msg::kRandomPartNotPlaced, name);
      s.active = 0;
      raise_step_status(status, kStatusWarning);  // refused; the step goes on
    }
    any_active |= s.active != 0;
  }
  return any_active ? list : nullptr;
}


// The EM-REML iterations update one variance per RANDOM effect and the residual variance:
// any other structure would put their updates in the wrong places. A REPEATED TYPE=VC
// structure without GROUP= is the residual variance alone; without RANDOM effects the model
// is then one of fixed effects, fitted as such. Beside RANDOM effects the equations would be
// built with the residual variance in them, which the iterations do not update; and a held
// residual variance would be taken for a REPEATED parameter the equations do not have.
void refuse_emreml_beyond_variance_components(const StepOptions& options, const RepeatedStatement* repeated) {
  const bool held = options.parms != nullptr && options.parms->held_count != 0;
  bool refused = repeated != nullptr && (repeated->type != kCovVc || repeated->group != nullptr || held ||
                                         options.random_statement_count > 0 || options.random_effect_count > 0);
  for (std::int32_t i = 0; i < options.random_statement_count; ++i) {
    if (options.random_statements[i].type != kCovVc) refused = true;
  }
  if (!refused) return;
  reader_message(msg::kEmremlNotVarianceComponents);
  end_parse_step(kStatusStatementRefused);
}

}  // namespace

int resolve_subject_group_effects(StepOptions& options, ReaderRecords& records, GroupWork& work, StepStatus& status) {
  std::vector<const ParsedEffect*> subjects, groups;
  for (std::int32_t i = 0; i < options.random_statement_count; ++i) {
    RandomStatement& r = records.random[i];
    if (r.subject != nullptr) {
      r.subject_index = distinct_index(subjects, r.subject, "SUBJECT=");
      r.subject_distinct = subjects[static_cast<size_t>(r.subject_index)];
    }
  }
  RepeatedStatement* rep = records.repeated;
  if (rep != nullptr && rep->subject != nullptr) {
    rep->subject_index = distinct_index(subjects, rep->subject, "SUBJECT=");
    rep->subject_distinct = subjects[static_cast<size_t>(rep->subject_index)];
  }
  for (std::int32_t i = 0; i < options.random_statement_count; ++i) {
    RandomStatement& r = records.random[i];
    if (r.group != nullptr) {
      r.group_index = distinct_index(groups, r.group, "GROUP=");
      r.group_distinct = groups[static_cast<size_t>(r.group_index)];
    }
  }
  if (rep != nullptr && rep->group != nullptr) {
    rep->group_index = distinct_index(groups, rep->group, "GROUP=");
    rep->group_distinct = groups[static_cast<size_t>(rep->group_index)];
  }
  options.subject_count = static_cast<std::int32_t>(subjects.size());
  options.group_count = static_cast<std::int32_t>(groups.size());
  work.designs.subject = build_distinct_design(options, subjects);
  work.designs.group = build_distinct_design(options, groups);
  options.subject_design = work.designs.subject;
  options.group_design = work.designs.group;
  for (std::int32_t i = 0; i < options.random_statement_count; ++i) {
    RandomStatement& r = records.random[i];
    r.subject_effect = design_effect(work.designs.subject, r.subject_index);
    r.group_effect = design_effect(work.designs.group, r.group_index);
  }
  if (rep != nullptr) {
    rep->subject_effect = design_effect(work.designs.subject, rep->subject_index);
    rep->group_effect = design_effect(work.designs.group, rep->group_index);
  }

  records.estimates = check_coefficient_lists(status, records.estimates, options.subject_count, options.group_count);
  records.contrasts = check_coefficient_lists(status, records.contrasts, options.subject_count, options.group_count);
  options.estimates = records.estimates;
  options.contrasts = records.contrasts;

  work.model_kind = statements_model_kind(options.random_effect_count > 0, rep != nullptr);
  if (options.ddfm == Ddfm::kUnresolved) options.ddfm = Ddfm::kResidual;
  if (options.method == FitMethod::kEmReml) {
    refuse_emreml_beyond_variance_components(options, rep);
    work.noprofile = (work.model_kind == ModelKind::kRandom || work.model_kind == ModelKind::kRandomAndRepeated) ? 1 : 0;
  }
  if (rep != nullptr && (rep->group != nullptr || rep->type == kCovChol || rep->type == kCovUn)) {
    work.noprofile = 1;
    work.residual_scale = 0;
  }

  if (options.blup_data_set != nullptr && records.output_request != nullptr) {
    records.output_request->allstats = 0;
    records.output_request->limits = 0;
  }
  return 0;
}
