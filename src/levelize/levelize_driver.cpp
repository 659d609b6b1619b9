// zlev: prepares one design of a BY group for reading observations. It runs the level pass
// (once per group; later designs share the variable tables), checks REF= texts, orders and
// numbers the levels, collects every effect's level combinations, sizes the design's columns,
// names them for designs that carry labels, and sizes the per-row buffers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "host/step_codes.h"
#include "levelize/combination_pass.h"
#include "levelize/constructed_effect_services.h"
#include "levelize/level_ordering.h"
#include "levelize/least_squares_service.h"
#include "levelize/level_pass.h"
#include "levelize/ordered_tree.h"
#include "levelize/row_access.h"
#include "levelize/row_level_store.h"
#include "levelize/thread_options.h"
#include "qor/abi/missing_value.h"
#include "parse/text_utils.h"
#include "host/message_names.h"
#include "qor/abi/dataset.h"

namespace {

// Levels between the one numbered and the one whose text-hash slot starts loading.
constexpr std::int32_t kLookUpAhead = 16;

void refresh_variable_number(void* data_set, VariableRecord* v) {
  if (v == nullptr || v->descriptor == nullptr) return;
  VariableDescriptor& d = *v->descriptor;
  host_find_variable(data_set, d.name, d.name_length, &d.variable_number, 0);
}

// 1 when the REF= text of CLASS variable k names one of the levels in the reader's tree.
bool ref_text_is_a_level(const LevelReader& r, const ClassVariable& v, std::int32_t k) {
  const std::int32_t w = v.display_width;
  const std::int64_t ref_length = justified_ref_length(v);
  const std::vector<char> ref = justified_ref_text(v);
  std::vector<char> level(static_cast<std::size_t>(w));
  auto* root = static_cast<OrderedTreeNode*>(r.level_trees[k]);
  for (OrderedTreeNode* node = next_tree_node(root); node != nullptr; node = next_tree_node(root)) {
    std::memcpy(level.data(), reinterpret_cast<const LevelNode*>(node)->key, static_cast<std::size_t>(w));
    if (!v.keep_position) justify_text(level.data(), w, 'L', nullptr, nullptr);
    if (trimmed_length(level.data(), w) == ref_length &&
        (ref_length == 0 || std::memcmp(level.data(), ref.data(), static_cast<std::size_t>(ref_length)) == 0)) {
      end_tree_walk(root);
      return true;
    }
  }
  return false;
}

// Whether the level tree of CLASS variable k holds a level whose text is all overflow marks: a
// numeric value that its display width cannot show.
bool has_overflow_level(const LevelReader& r, const ClassVariable& v, std::int32_t k) {
  const std::int32_t w = v.display_width;
  auto* root = static_cast<OrderedTreeNode*>(r.level_trees[k]);
  for (OrderedTreeNode* node = next_tree_node(root); node != nullptr; node = next_tree_node(root)) {
    const char* key = reinterpret_cast<const LevelNode*>(node)->key;
    if (w > 0 && std::all_of(key, key + w, [](char ch) { return ch == '*'; })) {
      end_tree_walk(root);
      return true;
    }
  }
  return false;
}

// The widest text of numeric CLASS variable k's values at the width of its own format, over a
// further read of the group's rows.
std::int32_t widest_value_text(LevelizationContext& c, LevelReader& r, std::int32_t k) {
  const VariableDescriptor& d = *c.design->classes[k].descriptor;
  const std::int32_t own = d.format_width > 0 ? d.format_width : d.default_width;
  const bool fixed = d.format_width > 0 && d.format_name_length == 1 && d.format_name[0] == 'F';
  std::vector<char> text(static_cast<std::size_t>(own) + 2);
  std::int32_t widest = 0;
  c.begin_closure.routine(&c);
  while (c.next_row_closure.routine(&c) != 0) {
    void* buffers[3] = {r.continuous_values, r.numeric_raw, r.character_raw};
    c.fetch_closure.routine(&c, "zub", buffers);
    const double value = r.numeric_raw[r.raw_slots[k]];
    if (is_missing(value)) continue;
    std::fill(text.begin(), text.end(), '\0');
    host_format_number(value, -(own + 1), fixed ? d.format_decimals : -1, text.data());
    widest = std::max(widest, static_cast<std::int32_t>(trimmed_length(text.data(), std::strlen(text.data()))));
  }
  return widest;
}

// A numeric CLASS value cut by TRUNCATE= below its own width is written as overflow marks, and
// every such value would fall into that one level: the step ends, naming the width the
// variable's values need.
void refuse_overflowing_values(LevelizationContext& c, LevelReader* reader) {
  const DesignDescription& d = *c.design;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    if (v.descriptor == nullptr || v.descriptor->type != kVariableNumeric || reader->level_counts[k] == 0) continue;
    if (!has_overflow_level(*reader, v, k)) continue;
    const std::int32_t needed = widest_value_text(c, *reader, k);
    host_issue_message(kVariableCatalog, msg::kTruncatedValuesOverflow, v.descriptor->name_length, v.descriptor->name,
                       v.display_width, needed, needed);
    destroy_level_reader(reader);
    end_step(kStatusAfterError);
  }
}

// Turns the row store's first-seen numbers into level indexes: each level node's text is
// looked up as a later pass would look up a row's formatted value, so a stored code always
// equals what the look-up of that row would give.
void number_stored_levels(LevelizationContext& c, const LevelReader& r) {
  RowLevelStore& store = *c.row_level_store;
  if (store.rows() == 0) return;
  const DesignDescription& d = *c.design;
  std::vector<char> text;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    if (v.descriptor == nullptr || r.level_counts[k] == 0) continue;
    std::vector<std::int32_t> map(static_cast<std::size_t>(r.level_counts[k]), RowLevelStore::kLookUp);
    text.resize(static_cast<std::size_t>(v.display_width > 0 ? v.display_width : 1));
    // After finalize_class_levels the tree is a list linked through links[0]. The text-hash
    // slot of the node kLookUpAhead places further starts loading as each node is looked up.
    const auto next = [](const LevelNode* n) { return static_cast<const LevelNode*>(n->links[0]); };
    const auto* node = static_cast<const LevelNode*>(r.level_trees[k]);
    const LevelNode* ahead = node;
    for (std::int32_t i = 0; i < kLookUpAhead && ahead != nullptr; ++i) ahead = next(ahead);
    for (std::int32_t i = 0; i < r.level_counts[k] && node != nullptr; ++i, node = next(node)) {
      if (ahead != nullptr) {
        prefetch_level_index(v, ahead->key);
        ahead = next(ahead);
      }
      if (node->first_seen < 0 || node->first_seen >= r.level_counts[k]) continue;
      std::memcpy(text.data(), node->key, static_cast<std::size_t>(v.display_width));
      map[static_cast<std::size_t>(node->first_seen)] = find_level_index(&c, &v, text.data());
    }
    store.number_levels(k, map);
  }
  store.finish();
}

// The observations of the current BY group as the host counts them (every row the level pass
// reads), or 0 when the data set is not the host's own reading.
std::int64_t group_observations(void* data_set) {
  const auto* reader = static_cast<const DataSetReaderHeader*>(data_set);
  if (reader == nullptr || (reader->flags & kReaderHostDriven) == 0) return 0;
  std::int64_t rows = 0;
  if (host_data_set_attribute(data_set, kAttributeGroupObservations, &rows) < 0 || rows < 0) return 0;
  return rows;
}

// The level pass and the numbering of levels and ranges. kRefNotALevel after a bad REF= text.
LevelizeResult run_level_pass(LevelizationContext& c) {
  DesignDescription& d = *c.design;
  void* data_set = c.data_access->data_set;
  LevelReader* reader = create_level_reader(&c);
  // The CLASS variables are declared for the formatted record view of the serial pass.
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const VariableDescriptor* v = d.classes[k].descriptor;
    if (v == nullptr || v->variable_number == 0) continue;
    std::uint32_t number = v->variable_number;
    host_declare_variables(data_set, kDeclareVariablesCode, &number, 1);
  }
  // The session's test options may switch the threads of this pass on or off.
  const std::int32_t test = test_thread_option("zlev", 4);
  if (test >= 0) c.threaded = test != 0 ? levelize_worker_count(true) : 0;
  if (c.row_level_store == nullptr) c.row_level_store = new RowLevelStore;
  c.row_level_store->start(d.classes, d.class_count, c.data_access->group_number, group_observations(data_set));
  reader->row_store = c.row_level_store;
  reader->complete_rows = -1;  // either pass counts them
  levelize_rows(reader);
  c.empty_variable = -1;
  if (reader->complete_rows == 0 && reader->incomplete_rows > 0) {
    for (std::int32_t k = 0; k < d.class_count + d.continuous_count && c.empty_variable < 0; ++k) {
      const bool exempt = k < d.class_count && (d.classes[k].descriptor == nullptr || d.classes[k].missing_level ||
                                                d.classes[k].missing_skip);
      if (!exempt && reader->value_seen[k] == 0) c.empty_variable = k;
    }
  }

  refuse_overflowing_values(c, reader);
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    ClassVariable& v = d.classes[k];
    if (v.ref_saved != 0) {
      v.ref = v.ref_saved;
    } else {
      v.ref_saved = v.ref;
    }
    if (v.ref != kRefText || reader->level_counts[k] == 0) continue;
    if (!ref_text_is_a_level(*reader, v, k)) {
      host_issue_message(kVariableCatalog, msg::kRefNotALevel, v.descriptor->name_length, v.descriptor->name);
      if (d.worst_severity < kStatusGroupFailed) d.worst_severity = kStatusGroupFailed;
      destroy_level_reader(reader);
      return LevelizeResult::kRefNotALevel;
    }
  }
  HostAllocator* group = c.data_access->group_pool;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    ClassVariable& v = d.classes[k];
    v.level_count = 0;
    if (v.descriptor == nullptr || reader->level_counts[k] == 0) continue;
    v.level_count = finalize_class_levels(group, reader, &d, k);
  }
  number_stored_levels(c, *reader);
  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    ContinuousVariable& v = d.continuous[i];
    v.range_status = continuous_range(reader, i, &v.centre, &v.half_range);
    if (v.range_status == 0) v.centre = missing_value();
  }
  destroy_level_reader(reader);
  return LevelizeResult::kDone;
}

void allocate_row_buffers(LevelizationContext& c) {
  DesignDescription& d = *c.design;
  HostAllocator* group = c.data_access->group_pool;
  c.row_continuous = alloc_pool_array<double>(group, d.continuous_count);
  c.row_levels = alloc_pool_array<std::int32_t>(group, d.class_count);
  c.class_value_buffers = alloc_pool_array<char*>(group, d.class_count);
  c.largest_level_count = 0;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    c.row_levels[k] = -1;
    c.class_value_buffers[k] = v.display_width > 0 ? alloc_pool_array<char>(group, v.display_width) : nullptr;
    if (v.level_count > c.largest_level_count) c.largest_level_count = v.level_count;
  }
  c.response_level_slots = alloc_pool_array<std::int32_t*>(group, c.response_count);
  map_response_levels(&c);
  c.coding_row = c.largest_level_count > 0 ? alloc_pool_array<double>(group, c.largest_level_count) : nullptr;
}

void measure_label_widths(DesignDescription& d) {
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    ClassVariable& v = d.classes[k];
    v.label_width = 0;
    v.raw_width = 0;
    if (v.descriptor == nullptr || v.descriptor->type != kVariableCharacter) continue;
    for (std::int32_t i = 0; i < v.level_count; ++i) {
      const auto t = static_cast<std::int32_t>(trimmed_length(v.level_texts[i], v.display_width));
      if (t > v.label_width) v.label_width = t;
      if (v.raw_values[i].length > v.raw_width) v.raw_width = v.raw_values[i].length;
    }
  }
}

}  // namespace

LevelizeResult zlev(LevelizationContext* context) {
  LevelizationContext& c = *context;
  if (c.design == nullptr || c.data_access == nullptr || c.data_access->group_pool == nullptr) {
    return LevelizeResult::kNoUsableObservation;
  }
  DesignDescription& d = *c.design;

  d.lag_indexing = 0;
  for (MomentSums* m : d.moments) {
    if (m == nullptr) continue;
    if (m->sums != nullptr) std::memset(m->sums, 0, sizeof(double) * static_cast<std::size_t>(d.continuous_count));
    if (m->sums_of_squares != nullptr) {
      std::memset(m->sums_of_squares, 0, sizeof(double) * static_cast<std::size_t>(d.continuous_count));
    }
  }
  if (c.frequency != nullptr && d.frequency == nullptr) d.frequency = c.frequency;
  c.weight_count = c.weights != nullptr ? 1 : 0;
  install_read_closures(&c);

  void* data_set = c.data_access->data_set;
  if (data_set != nullptr) {
    for (std::int32_t r = 0; r < c.response_count; ++r) refresh_variable_number(data_set, &c.responses[r]);
    refresh_variable_number(data_set, c.weights);
    refresh_variable_number(data_set, c.frequency);
    refresh_variable_number(data_set, c.extra_a);
    refresh_variable_number(data_set, c.extra_b);
  }

  const bool need_pass = (d.class_count > 0 && d.classes[0].level_count == 0) ||
                         (d.continuous_count > 0 && d.continuous[0].range_status == 0);
  if (need_pass) {
    const LevelizeResult pass = run_level_pass(c);
    if (pass != LevelizeResult::kDone) return pass;
  }

  if ((d.flags2 & kDesignKeepIncompleteRows) == 0) {
    for (std::int32_t k = 0; k < d.class_count; ++k) {
      if (d.classes[k].level_count == 0) return LevelizeResult::kNoUsableObservation;
    }
    for (std::int32_t i = 0; i < d.continuous_count; ++i) {
      if (d.continuous[i].range_status == 0 || is_missing(d.continuous[i].centre)) {
        return LevelizeResult::kNoUsableObservation;
      }
    }
  }

  allocate_row_buffers(c);
  collect_level_combinations(&c);
  measure_label_widths(d);
  if (d.piece_count > 0 && levelize_constructed_effects(&c) != 0) return LevelizeResult::kConstructedFailed;
  count_design_columns(&d);

  HostAllocator* group = c.data_access->group_pool;
  if ((d.flags & kDesignNoColumnLabels) == 0) {
    for (std::int32_t p = 0; p < d.piece_count; ++p) label_constructed_effect(&c, &d.pieces[p]);
    build_column_level_tables(&d, group);
    d.longest_labels[0] = d.longest_labels[1] = 0;
    if (d.numbered_names) {
      build_numbered_column_descriptions(&c);
    } else {
      build_column_descriptions(&c);
    }
    if ((d.class_count > 0 || d.piece_count > 0) && !d.keep_names) make_column_names_unique(&d, group);
  }

  LeastSquaresService& ls = c.least_squares;
  if (ls.fetch_responses.host_closure == nullptr) {
    make_module_closure(reinterpret_cast<HostRoutine>(&fetch_and_test_responses), &ls.fetch_responses.host_closure);
    ls.fetch_responses.routine = &fetch_and_test_responses;
  }
  if (ls.fetch_weight.host_closure == nullptr) {
    make_module_closure(reinterpret_cast<HostRoutine>(&fetch_and_test_weight), &ls.fetch_weight.host_closure);
    ls.fetch_weight.routine = &fetch_and_test_weight;
  }
  get_derived_matrix(&c, kLsFreeCache);
  install_least_squares_closures(&ls);
  ls.response_count = c.response_count;
  ls.response_buffer = alloc_pool_array<double>(group, c.response_count);
  return LevelizeResult::kDone;
}
