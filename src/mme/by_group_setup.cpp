// setup_by_group: prepares one BY group for the data pass and the fit. It releases what the
// previous group left, levelizes the fixed design and then the RANDOM, REPEATED, SUBJECT= and
// GROUP= designs, counts subjects and groups, lays out the covariance parameters, and creates
// the group's matrix context with the block objects, equation objects and work arrays.
#include "mme/by_group_setup.h"
#include "mme/repeated_record_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "levelize/group_levelization.h"
#include "levelize/levelization.h"
#include "mme/constructed_effect_setup.h"
#include "mme/cov_layout_state.h"
#include "state/progress_notes.h"
#include "mme/group_objects.h"
#include "mme/pedigree_inverse.h"
#include "mme/response_binding.h"
#include "mme/setup_dump.h"
#include "mme/spill_record.h"
#include "mme/subject_counts.h"
#include "qor/abi/missing_value.h"
#include "parse/statements/parsed_effect_relation.h"
#include "parse/statements/statement_records.h"
#include "state/label_slots.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "state/step_status.h"

namespace {
constexpr std::int32_t kFirstNameWidth = 8;
constexpr std::int32_t kTextMargin = 300;

// The layout of the current BY group. It lives until the next group's set-up or the end of
// the step (a clean-up registered with the host releases it).
std::unique_ptr<CovParameterLayout> g_group_layout;
// Parameter-name tables of the statements, pointing into the layout's names.
std::vector<std::vector<const char*>> g_name_tables;

void release_group_layout(void*, void*, void*, void*) {
  release_repeated_records();
  g_group_layout.reset();
  g_name_tables.clear();
}

void merge_severity(const StepOptions& options, StepStatus& status, const DesignDescription& d) {
  if (d.worst_severity <= 0) return;
  raise_step_status(status, d.worst_severity == kStatusGroupFailed && options.by_count == 0 ? kStatusAfterError : d.worst_severity);
}

// The results of a group before its fit: nothing found, no residual variance.
GroupResults results_before_fit() {
  GroupResults r{};
  r.residual_variance = missing_value();
  return r;
}

// What the previous group left behind: its files, layout, counts and pool pointers.
void release_previous_group(GroupWork& work) {
  if (work.group_pool == nullptr) return;
  if (DesignDescription* fixed = work.designs.fixed) work.levelization.design = fixed;
  close_spill_files(work);
  release_group_layout(nullptr, nullptr, nullptr, nullptr);
  work.cov_layout = nullptr;
  work.p = work.q = work.pq = work.fixed_columns = 0;
  work.random_columns_per_subject = 0;
  work.optimized_param_count = 0;
  work.order_c = 0;
  work.param_count = 0;
  work.held_count = 0;
  work.inference_work = nullptr;
  work.estimability_basis = nullptr;
  work.lsmeans_averages = nullptr;
  work.random_column_scales = nullptr;
  work.statement_work = nullptr;
  // What lived in the previous group's pool or layout goes with them.
  std::memset(work.text_buffers, 0, sizeof work.text_buffers);
  std::memset(work.class_arrays, 0, sizeof work.class_arrays);
  work.class_raw_values = nullptr;
  if (work.row_workspace != nullptr) work.row_workspace->zero_vector = nullptr;
}

// The statements' terms of the group start from zero: their counts, values and names are the
// set-up's of this group or none. The RANDOM terms' room is made once for the step.
void clear_group_terms(const StepOptions& options, GroupWork& work) {
  const std::int32_t count = options.random_statement_count;
  if (work.random_terms == nullptr && count > 0) {
    work.random_terms = static_cast<GroupTerm*>(alloc_main_zeroed(static_cast<std::int64_t>(sizeof(GroupTerm)) * count));
  }
  if (work.random_terms != nullptr) std::memset(work.random_terms, 0, sizeof(GroupTerm) * static_cast<std::size_t>(count));
  work.repeated_term = GroupTerm{};
}

// Text buffers and per-CLASS-variable arrays of the result tables.
void allocate_text_buffers(GroupWork& work, const DesignDescription& d) {
  const std::int32_t capacity = d.total_width + kTextMargin;
  work.text_capacity = capacity;
  std::memset(work.text_buffers, 0, sizeof work.text_buffers);
  work.text_buffers[kLabelText] = alloc_pool_array<char>(work.group_pool, capacity);
  work.text_buffers[kConvergenceText] = alloc_pool_array<char>(work.group_pool, capacity);
  for (int k = 0; k < 4; ++k) work.class_arrays[k] = alloc_pool_array<std::int32_t>(work.group_pool, d.class_count);
  work.class_raw_values = alloc_pool_array<double>(work.group_pool, d.class_count);
  work.value_buffer_length = d.class_count * d.widest_width + 1;
  // The label widths of the previous group do not hold for this one: a zero effect-name
  // width makes the first writer compute them again.
  work.label_widths[kEffectNameWidth] = 0;
  work.label_widths[kClassSlotWidth] = d.widest_width;
  work.text_buffers[kClassValueText] = alloc_pool_array<char>(work.group_pool, work.value_buffer_length);
  if (work.designs.subject != nullptr) work.text_buffers[kSubjectLabelText] = alloc_pool_array<char>(work.group_pool, capacity);
  if (work.designs.group != nullptr) work.text_buffers[kGroupLabelText] = alloc_pool_array<char>(work.group_pool, capacity);
}

// Levelizes one secondary design: true levelized, false the group has nothing to fit. Ends the
// step when the design cannot be levelized at all.
bool levelize_secondary_design(const StepOptions& options, GroupWork& work, StepStatus& status, DesignDescription* design, bool merge) {
  LevelizationContext& c = work.levelization;
  DesignDescription* fixed = c.design;
  release_levelization(&c, kReleaseRowBuffers);
  c.design = design;
  if (!options.nofullz) design->flags |= kDesignNoResponseFetch;
  const LevelizeResult result = zlev(&c);
  if (merge) merge_severity(options, status, *design);
  c.design = fixed;
  if (result == LevelizeResult::kDone) return true;
  if (result == LevelizeResult::kNoUsableObservation) return false;
  end_step(kStatusStatementRefused);
}

SetupResult levelize_secondary_designs(const StepOptions& options, GroupWork& work, StepStatus& status) {
  struct Pass {
    DesignDescription* design;
    bool merge;
  };
  const Pass passes[] = {{work.designs.random, true},
                         {work.designs.repeated, true},
                         {work.designs.subject, false},
                         {work.designs.group, true}};
  for (const Pass& pass : passes) {
    if (pass.design == nullptr) continue;
    if (!levelize_secondary_design(options, work, status, pass.design, pass.merge)) return SetupResult::kSkipGroup;
    if (pass.design != work.designs.random) continue;
    for (std::int32_t e = 0; e < pass.design->effect_count; ++e) {
      if (pass.design->effects[e].column_count <= 0) return SetupResult::kSkipGroup;
    }
  }
  return SetupResult::kReady;
}

// Reports a band wider than the block it belongs to.
void check_band(std::int32_t band, std::int32_t t) {
  if (band == kUnlimitedBand || t >= band) return;
  host_issue_message(kCatalog, msg::kBandWiderThanBlock, band, t);
  end_step(kStatusStatementRefused);
}

// A HOLD= position past the group's parameters holds nothing: each such position is named
// once, and the step ends with a warning.
void warn_holds_past_parameters(const StepOptions& options, std::int32_t total, StepStatus& status) {
  const ParmsStatement* parms = options.parms;
  if (parms == nullptr || parms->held == nullptr || parms->held_count <= 0) return;
  std::vector<double> named;
  for (std::int32_t i = 0; i < parms->held_count; ++i) {
    const double k = parms->held[i];
    if (k <= total || std::find(named.begin(), named.end(), k) != named.end()) continue;
    named.push_back(k);
    host_issue_message(kCatalog, msg::kHoldPastParameters, static_cast<long long>(k), static_cast<long long>(total));
    raise_step_status(status, kStatusWarning);
  }
}

// The covariance-parameter layout with its counts in the group and its terms, the block
// objects, the hold flags and the residual scaling. False when the step ends.
bool lay_out_parameters(const StepOptions& options, GroupWork& work, GroupResults& results, const SubjectGroupCounts& counts,
                        StepStatus& status) {
  std::vector<CovTermRequest> terms;
  RepeatedRequest repeated;
  build_cov_requests(options, work, counts, &terms, &repeated);
  const RepeatedStatement* rep = options.repeated_statement;
  for (const CovTermRequest& term : terms) {
    std::int64_t t = 0;
    for (std::int32_t columns : term.effect_columns) t += columns;
    check_band(term.band, static_cast<std::int32_t>(std::min<std::int64_t>(t, std::numeric_limits<std::int32_t>::max())));
  }
  if (rep != nullptr) check_band(repeated.band, repeated.block_order);
  // A REPEATED VC structure of one group without RANDOM terms is the residual variance of a
  // fixed-effects model; the kind is the group's own, since a GROUP= effect's levels vary by
  // BY group.
  const bool fixed_only = terms.empty() && (rep == nullptr || (rep->type == kCovVc && repeated.group_count == 1));
  work.model_kind = fixed_only ? ModelKind::kFixedOnly
                               : statements_model_kind(options.random_effect_count > 0, rep != nullptr);

  auto layout = std::make_unique<CovParameterLayout>();
  if (lay_out_cov_parameters(terms, rep != nullptr ? &repeated : nullptr, work.noprofile != 0, fixed_only,
                             layout.get()) != LayoutStatus::ok) {
    end_step(kStatusStatementRefused);
  }
  const std::int64_t order = work.p + layout->random_columns;
  if (order > std::numeric_limits<std::int32_t>::max()) {
    end_step_on_message(msg::kTooManyElements);
  }
  work.q = static_cast<std::int32_t>(layout->random_columns);
  work.pq = work.order_c = static_cast<std::int32_t>(order);
  std::int64_t block_columns = 0;
  for (const CovTermLayout& term : layout->terms) block_columns += term.columns_per_subject;
  work.random_columns_per_subject = static_cast<std::int32_t>(block_columns);

  create_cov_block_objects(work, *layout);
  work.held_count = allocate_parameter_vectors(options, work, results, *layout);
  warn_holds_past_parameters(options, layout->total, status);
  if (work.held_count == layout->total) work.noprofile = 1;
  if (work.noprofile && !layout->noprofile && !fixed_only) layout->derivative_count = layout->total;
  store_cov_parameter_counts(work, *layout);
  work.residual_scale = work.model_kind == ModelKind::kFixedOnly ? 1 : (rep != nullptr && work.noprofile ? 0 : 1);

  // The statements' own copies of their layout, and the widest parameter name.
  work.covparm_name_width = kFirstNameWidth;
  for (const std::string& name : layout->names) {
    work.covparm_name_width = std::max(work.covparm_name_width, static_cast<std::int32_t>(name.size()));
  }
  g_name_tables.clear();
  for (std::size_t i = 0; i < layout->terms.size(); ++i) {
    const CovTermLayout& term = layout->terms[i];
    GroupTerm& r = work.random_terms[i];
    r.block_order = term.block_order;
    r.group_count = term.group_count;
    r.subject_count = term.subject_count;
    r.column_count = static_cast<std::int32_t>(term.column_count);
    r.params_per_group = term.params_per_group;
    r.param_total = term.param_count;
    r.values = work.covparm_work + term.first_param;
    std::vector<const char*>& names = g_name_tables.emplace_back();
    for (const std::string& name : term.names) names.push_back(name.c_str());
    r.param_names = names.data();
  }
  if (rep != nullptr) {
    const RepeatedLayout& r = layout->repeated;
    GroupTerm& term = work.repeated_term;
    term.params_per_group = r.params_per_group;
    term.param_total = r.param_count;
    term.subject_count = r.subject_count;
    term.group_count = r.group_count;
    term.block_order = r.block_order;
    term.values = work.covparm_work + r.first_param;
    std::vector<const char*>& names = g_name_tables.emplace_back();
    for (const std::string& name : r.names) names.push_back(name.c_str());
    term.param_names = names.data();
  }
  g_group_layout = std::move(layout);
  work.cov_layout = g_group_layout.get();
  return true;
}

}  // namespace

void build_cov_requests(const StepOptions& options, const GroupWork& work, const SubjectGroupCounts& counts,
                        std::vector<CovTermRequest>* terms, RepeatedRequest* repeated) {
  terms->clear();
  const DesignDescription* random = work.designs.random;
  for (std::int32_t i = 0; i < options.random_statement_count && random != nullptr; ++i) {
    const RandomStatement& r = options.random_statements[i];
    CovTermRequest term;
    term.cov_type = r.type;
    term.band = r.band;
    for (std::int32_t m = 0; m < r.effect_count; ++m) {
      const ModelEffect& effect = random->effects[r.first_effect + m];
      term.effect_columns.push_back(effect.column_count);
      term.effect_names.emplace_back(effect.name != nullptr ? effect.name : "");
    }
    term.subject_count = counts.subjects[static_cast<std::size_t>(i)];
    term.group_count = counts.groups[static_cast<std::size_t>(i)];
    terms->push_back(std::move(term));
  }
  const RepeatedStatement* rep = options.repeated_statement;
  if (rep == nullptr) return;
  repeated->cov_type = rep->type;
  repeated->band = rep->band;
  repeated->block_order = rep->effect_record != nullptr ? rep->effect_record->column_count : 0;
  repeated->effect_name = rep->effect_record != nullptr && rep->effect_record->name != nullptr ? rep->effect_record->name : "";
  repeated->subject_count = counts.subjects.back();
  repeated->group_count = counts.groups.back();
}

std::int32_t count_information_criteria_subjects(const StepOptions& options, const GroupWork& work) {
  const RepeatedStatement* rep = options.repeated_statement;
  const ParsedEffect* kept = nullptr;
  std::int32_t subjects = 1;
  if (rep != nullptr && rep->subject_distinct != nullptr) {
    kept = rep->subject_distinct;
    subjects = work.repeated_term.subject_count;
  } else if (options.random_statement_count > 0 && options.random_statements[0].subject_distinct != nullptr) {
    kept = options.random_statements[0].subject_distinct;
    subjects = work.random_terms[0].subject_count;
  }
  for (std::int32_t i = 0; i < options.random_statement_count; ++i) {
    const RandomStatement& r = options.random_statements[i];
    if (r.subject_distinct == nullptr) return 1;
    const int relation = parsed_effect_relation(kept, r.subject_distinct);
    if (relation == 1) {
      kept = r.subject_distinct;
      subjects = work.random_terms[i].subject_count;
    } else if (relation != 0 && relation != -1) {
      return 1;
    }
  }
  return subjects;
}

SetupResult setup_by_group(const StepOptions& options, GroupWork& work, GroupResults& results, StepStatus& status) {
  LevelizationContext& c = work.levelization;
  const double start = options.performance != nullptr ? host_time_seconds() : 0.0;
  release_previous_group(work);
  clear_group_terms(options, work);
  // Nothing the previous group found holds for this one.
  results = results_before_fit();
  if (options.lognote) host_issue_message(kCatalog, msg::kSetupStartNote);
  report_phase_progress(ProgressPhase::kLevelizing);
  if (c.data_access == nullptr && options.input_data_set != nullptr) {
    c.data_access = static_cast<DataSetAccess*>(alloc_main_zeroed(sizeof(DataSetAccess)));
  }
  if (c.data_access != nullptr) c.data_access->data_set = options.input_data_set;
  // The responses and the weight are read with every row from the first level pass on: the
  // fixed design's combinations come from the rows that can be used, in every BY group alike.
  bind_response_records(options, work);
  if (c.data_access == nullptr || c.data_access->group_number == 0) host_register_cleanup(&release_group_layout);
  DesignDescription* fixed = work.designs.fixed;
  if (levelize_fixed_design(options, work, status, fixed) != 0) return SetupResult::kSkipGroup;
  if (fixed == nullptr) return SetupResult::kReady;
  work.p = work.fixed_columns = fixed->column_total;

  replace_matrix_context(options, work, results);
  // A relationship matrix is asked for only through a pedigree request, which no statement makes.
  if (options.pedigree != nullptr) build_pedigree_inverse(options, work);
  allocate_text_buffers(work, *fixed);
  if (levelize_secondary_designs(options, work, status) != SetupResult::kReady) return SetupResult::kSkipGroup;
  set_up_constructed_effect_columns(options, work);

  SubjectGroupCounts counts;
  if (!count_subjects_and_groups(options, work, &counts)) return SetupResult::kSkipGroup;
  if (!lay_out_parameters(options, work, results, counts, status)) return SetupResult::kSkipGroup;
  work.subjects = count_information_criteria_subjects(options, work);
  create_equation_objects(options, work, results);
  work.solve_counters[0] = work.solve_counters[1] = 0;
  work.last_printed_solver_iteration = 0;
  work.repeated_levels_checked = 0;
  write_setup_dump(work, c.data_access != nullptr ? c.data_access->group_number : 1);
  if (options.performance != nullptr) work.phase_times.setup += host_time_seconds() - start;
  return SetupResult::kReady;
}
