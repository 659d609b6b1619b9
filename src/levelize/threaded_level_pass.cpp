// Threaded level collection. The step's thread hands each idle worker a range of the group's
// rows, which the worker reads into its chunk records through the host's block read and tests
// (or, for a data set read through routines of its own, the step's thread reads, tests and
// copies the rows into the chunk records); workers format each raw value once with their own
// format instances and keep their levels in host trees of their own, nodes carved from blocks
// of 50, and each row's levels for the row store. After the last range every worker sorts its
// own levels by text; the merge takes the sorted lists in turn into the reader's trees, each
// level as the serial pass would have found it, and the workers then give the rows they
// recorded the merged levels' numbers. Where the workers read their own rows, the first range
// (16,384 rows at most) runs alone: when its levels say the group has a level every few rows,
// the workers stop and the serial pass runs instead. This file is the step thread's part; the
// workers' is in threaded_level_worker.cpp, the merge in threaded_level_merge.cpp.
#include "levelize/threaded_level_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/module_globals.h"
#include "host/host_ops.h"
#include "host/message_names.h"
#include "levelize/format_pool.h"
#include "levelize/level_pass.h"
#include "levelize/level_row_tests.h"
#include "levelize/levelize_pool.h"
#include "levelize/levelize_pool_rules.h"
#include "levelize/raw_level_table.h"
#include "levelize/row_access.h"
#include "levelize/row_level_store.h"
#include "levelize/threaded_level_merge.h"
#include "levelize/threaded_level_worker.h"
#include "qor/abi/missing_value.h"
#include "qor/abi/level_extensions.h"
#include "state/progress_notes.h"

using threaded_levels::collect_chunk_levels;
using threaded_levels::kKeyOffset;
using threaded_levels::collect_raw_values;
using threaded_levels::LevelWorkerPass;
using threaded_levels::merge_levels;
using threaded_levels::merge_ranges;
using threaded_levels::PassLayout;
using threaded_levels::prepare_workers;
using threaded_levels::number_own_rows;
using threaded_levels::release_workers;
using threaded_levels::sort_own_levels;
using threaded_levels::store_row_levels;

namespace {

constexpr char16_t kTableExtension[] = u"zqeaa";

std::atomic<std::int32_t> g_chunk_rows{0};
std::atomic<ChunkObserver> g_observer{nullptr};
std::atomic<bool> g_block_reads{true};

// The first range of rows decides whether the workers go on. Taking its rows as drawn at random
// from the group's levels, the levels it met of a variable tell how many the group has; where
// that is more than one level per kRowsPerLevel rows of the group, every worker would meet most
// of the levels of its rows for the first time, format and store them again, and the merge
// would sort all their copies: more work than the serial pass saves (1,000,000 levels over
// 3,000,000 rows: twice the serial pass's CPU; 100,000 over 1,000,000 still pays). With n rows
// from L levels, about L (1 - exp(-n / L)) distinct ones show, a count that grows with L: the
// range has too many when it shows more than L = N / kRowsPerLevel would.
constexpr double kRowsPerLevel = 5;
std::atomic<std::int32_t> g_least_probe_rows{4096};

// The first range has kProbeFactor times the least rows that decide (a whole chunk when that is
// more, or when nothing is decided): enough rows to tell a level every few rows from one every
// five, few enough that a group sent to the serial pass has not paid much for them.
constexpr std::int64_t kProbeFactor = 4;

std::int64_t probe_range_rows(std::int32_t capacity) {
  const std::int32_t least = g_least_probe_rows.load();
  if (least <= 0) return capacity;
  return std::min<std::int64_t>(capacity, kProbeFactor * least);
}

// Whether the levels the worker made from its `kept` rows of a group of `rows` say the serial
// pass should run.
bool too_many_levels(const LevelWorkerPass& p, const PassLayout& layout, std::int64_t kept, std::int64_t rows) {
  const std::int32_t least = g_least_probe_rows.load();
  if (least <= 0 || kept < least || rows <= 0) return false;
  const double levels = static_cast<double>(rows) / kRowsPerLevel;
  const double shown = levels * -std::expm1(-static_cast<double>(kept) / levels);
  for (std::size_t k = 0; k < p.made.size(); ++k) {
    if (layout.collect[k] && static_cast<double>(p.made[k]) > shown) return true;
  }
  return false;
}

void level_thread_main(void* argument) { run_level_worker(static_cast<LevelThreadState*>(argument)); }

PassLayout describe_pass(const LevelReader& r, const DesignDescription& d) {
  PassLayout layout;
  layout.design = &d;
  std::int32_t offset = 8;
  layout.frequency_offset = -1;
  if (d.frequency != nullptr) {
    layout.frequency_offset = offset;
    offset += 8;
  }
  std::int32_t formatters = 0;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    const bool present = v.descriptor != nullptr;
    const std::int32_t size = !present ? 0 : v.descriptor->type == kVariableNumeric ? 8 : v.descriptor->length;
    layout.field_offsets.push_back(offset);
    offset += (size + 7) / 8 * 8;
    layout.formatter_index.push_back(present ? formatters++ : -1);
    layout.collect.push_back(present && r.collect_flags[k] ? 1 : 0);
    layout.largest_width = std::max(layout.largest_width, v.display_width);
    if (present && v.descriptor->type != kVariableNumeric) layout.largest_length = std::max(layout.largest_length, v.descriptor->length);
  }
  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    layout.continuous_offsets.push_back(offset);
    offset += 8;
  }
  layout.field_offsets.push_back(offset);  // the record size
  layout.keep_incomplete = (d.flags2 & kDesignKeepIncompleteRows) != 0;
  layout.node_size = (kKeyOffset + layout.largest_width + layout.largest_length + 7) / 8 * 8;
  return layout;
}

// Copies the current row's stored values into the chunk record.
void copy_row(const LevelReader& r, const DesignDescription& d, const PassLayout& layout, std::int64_t sequence,
              unsigned char* rec) {
  std::memcpy(rec, &sequence, sizeof sequence);
  if (layout.frequency_offset >= 0) std::memcpy(rec + layout.frequency_offset, &d.frequency_value, 8);
  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    std::memcpy(rec + layout.continuous_offsets[static_cast<std::size_t>(i)], &r.continuous_values[i], 8);
  }
  for (std::int32_t i = 0; i < r.numeric_count; ++i) {
    std::memcpy(rec + layout.field_offsets[static_cast<std::size_t>(r.numeric_list[i])], &r.numeric_raw[i], 8);
  }
  for (std::int32_t i = 0; i < r.character_count; ++i) {
    std::memcpy(rec + layout.field_offsets[static_cast<std::size_t>(r.character_list[i])], r.character_raw[i].buffer,
                static_cast<std::size_t>(r.character_raw[i].length));
  }
}

void update_ranges(LevelReader& r, const DesignDescription& d) {
  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    const double x = r.continuous_values[i];
    if (is_missing(x)) continue;
    if (is_missing(r.minima[i]) || x < r.minima[i]) r.minima[i] = x;
    if (is_missing(r.maxima[i]) || x > r.maxima[i]) r.maxima[i] = x;
  }
}

void tell_observer(const LevelThreadState& w, const PassLayout& layout) {
  ChunkObserver observer = g_observer.load();
  if (observer == nullptr) return;
  std::vector<std::int64_t> sequences(static_cast<std::size_t>(w.row_count));
  const std::int32_t record = layout.field_offsets.back();
  for (std::int32_t i = 0; i < w.row_count; ++i) std::memcpy(&sequences[static_cast<std::size_t>(i)], w.rows + static_cast<std::int64_t>(i) * record, 8);
  observer(w.index, sequences.data(), w.row_count);
}

void tell_observer_range(const LevelThreadState& w) {
  ChunkObserver observer = g_observer.load();
  if (observer == nullptr) return;
  std::vector<std::int64_t> sequences(static_cast<std::size_t>(w.row_count));
  for (std::int32_t i = 0; i < w.row_count; ++i) sequences[static_cast<std::size_t>(i)] = w.first_row + i + 1;
  observer(w.index, sequences.data(), w.row_count);
}

// A record view of the chunk record's fields: the frequency, the CLASS variables' stored values
// and the continuous values; null when the host refuses it.
void* make_block_view(const LevelizationContext& c, const DesignDescription& d, const PassLayout& layout) {
  std::vector<StoredViewField> bindings;
  if (layout.frequency_offset >= 0) bindings.push_back({c.frequency->descriptor->variable_number, layout.frequency_offset, 8});
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const VariableDescriptor* v = d.classes[k].descriptor;
    if (v == nullptr) continue;
    bindings.push_back({v->variable_number, layout.field_offsets[static_cast<std::size_t>(k)],
                        v->type == kVariableNumeric ? 8 : v->length});
  }
  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    const VariableDescriptor* v = d.continuous[i].descriptor;
    if (v != nullptr) bindings.push_back({v->variable_number, layout.continuous_offsets[static_cast<std::size_t>(i)], 8});
  }
  return open_stored_block_view(c.data_access->data_set, bindings);
}

// The resources of one threaded pass, released together on every way out.
struct PassResources {
  LevelizePool* pool = nullptr;
  DesignDescription* design = nullptr;
  FormatPool* formats = nullptr;
  void* view = nullptr;  // the workers' block-read view
  std::vector<LevelWorkerPass> passes;
  ~PassResources() {
    if (pool != nullptr) close_levelize_pool(pool, design, false);
    release_workers(passes);
    destroy_format_pool(&formats);
    if (view != nullptr) host_free_record_view(view);
  }
};

std::int32_t chunk_capacity(const LevelizationContext& c, std::int32_t workers, std::int32_t record,
                            std::int32_t class_count) {
  const std::int32_t fixed = g_chunk_rows.load();
  if (fixed > 0) return fixed;
  std::int64_t observations = 0;
  if (host_data_set_attribute(c.data_access->data_set, kAttributeObservations, &observations) < 0) observations = 0;
  std::int32_t units = 0;
  host_available_memory(&units, 0);
  return rows_per_chunk({observations, units, workers, record, class_count, false, true, 0});
}

}  // namespace

std::int64_t block_readable_rows(const LevelizationContext& c, const DesignDescription& d) {
  if (!g_block_reads.load()) return -1;
  const auto* reader = static_cast<const DataSetReaderHeader*>(c.data_access->data_set);
  if (reader == nullptr || (reader->flags & kReaderHostDriven) == 0) return -1;
  if (c.begin_closure.routine != &begin_pass || c.next_row_closure.routine != &read_next_row ||
      c.fetch_closure.routine != &fetch_row_fields) {
    return -1;
  }
  if (d.frequency != nullptr && (c.frequency == nullptr || c.frequency->descriptor == nullptr)) return -1;
  std::int64_t rows = -1;
  if (host_data_set_attribute(c.data_access->data_set, kAttributeGroupObservations, &rows) < 0 || rows < 0) return -1;
  return rows;
}

void set_level_chunk_rows(std::int32_t rows) { g_chunk_rows.store(rows); }
void set_level_chunk_observer(ChunkObserver observer) { g_observer.store(observer); }
void set_level_block_reads(bool allowed) { g_block_reads.store(allowed); }
void set_level_probe_rows(std::int32_t rows) { g_least_probe_rows.store(rows); }

bool levelize_rows_threaded(LevelReader* reader, std::int32_t workers) {
  LevelReader& r = *reader;
  LevelizationContext& c = *r.owner;
  DesignDescription& d = *c.design;
  if (workers < 1 || d.class_count < 1 || c.data_access == nullptr) return false;
  std::vector<std::uint32_t> numbers;
  std::vector<std::int32_t> widths;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const VariableDescriptor* v = d.classes[k].descriptor;
    if (v == nullptr) continue;
    if (v->variable_number == 0) return false;  // a variable the data set does not have
    numbers.push_back(v->variable_number);
    // A character value is formatted whole: its leading blanks go before the display width
    // cuts it, as in the serial pass.
    const ClassVariable& cv = d.classes[k];
    const std::int32_t whole = v->format_width > 0 ? v->format_width : v->default_width;
    widths.push_back(v->type == kVariableNumeric || cv.keep_position ? cv.display_width
                                                                       : std::max(cv.display_width, whole));
  }
  PassLayout layout = describe_pass(r, d);
  const std::int32_t record = layout.field_offsets.back();
  LevelizePool* pool = levelize_pool_of(&c);
  keep_raw_levels(pool, nullptr);
  pool->combination_ready = 0;
  PassResources run;
  std::int32_t status = 0;
  run.formats = create_format_pool(c.data_access->data_set, numbers.data(), widths.data(),
                                   static_cast<std::int32_t>(numbers.size()), workers, &status);
  run.passes.resize(static_cast<std::size_t>(workers));
  // Workers read their own rows where the host's block read can deliver them. The row views
  // of the later passes are made now, as the step thread's first read would have made them
  // (with their notes on display widths).
  const std::int64_t group_rows = block_readable_rows(c, d);
  if (group_rows >= 0) {
    prepare_row_views(&c);
    run.view = make_block_view(c, d, layout);
    layout.view = run.view;
  }
  const std::int32_t capacity = chunk_capacity(c, workers, record, d.class_count);
  if (run.formats == nullptr || !prepare_workers(run.passes, layout, run.formats) ||
      !start_level_workers(pool, workers, capacity, record, &level_thread_main, &collect_chunk_levels)) {
    pool->message_code = 1;
    pool->thread_count = 0;
    return false;  // set-up failures fall back to the serial pass silently
  }
  run.pool = pool;
  run.design = &d;
  for (std::int32_t t = 0; t < workers; ++t) pool->workers[t].pass = &run.passes[static_cast<std::size_t>(t)];
  // The workers record every row's levels for the row store, as the serial pass does, so that
  // the later passes take a row's levels from there instead of formatting its values again.
  RowLevelStore* store = r.row_store;
  for (LevelWorkerPass& p : run.passes) {
    p.keep_codes = store != nullptr && layout.view == nullptr;
    p.store = layout.view != nullptr ? store : nullptr;
  }

  c.formatted_wanted = 0;
  pool->row_counter = 0;
  pool->active = 1;
  // Rows with and without every value, counted as the serial pass counts them (the workers
  // that read their own rows count theirs, added at the end).
  r.complete_rows = 0;
  r.incomplete_rows = 0;
  LevelThreadState* current = &pool->workers[0];
  bool ok = true;
  const bool keep_incomplete = (d.flags2 & kDesignKeepIncompleteRows) != 0;
  c.begin_closure.routine(&c);
  ProgressCounter handed(msg::kLevelizingRowsProgress, group_rows_for_progress(c));
  if (layout.view != nullptr) {
    // Every row has its slot in the row store before a worker fills it: the first range's
    // slots before it runs, the others once it has decided that the workers go on.
    const std::int64_t first_range = std::min<std::int64_t>(probe_range_rows(capacity), group_rows);
    if (store != nullptr) {
      for (std::int64_t i = 0; i < first_range; ++i) store->append_row();
    }
    bool serial = false;
    for (std::int64_t first = 0; ok && first < group_rows;) {
      const std::int64_t count = std::min<std::int64_t>(first == 0 ? first_range : capacity, group_rows - first);
      current->first_row = first;
      current->row_count = static_cast<std::int32_t>(count);
      tell_observer_range(*current);
      hand_out_chunk(current);
      if (first == 0 && count < group_rows) {
        // The first range runs alone, and tells whether the levels are too many to pay.
        ok = wait_until_all_idle(pool);
        const auto& probe = *static_cast<const LevelWorkerPass*>(current->pass);
        serial = ok && too_many_levels(probe, layout, probe.kept_rows, group_rows);
        if (serial) break;
        if (store != nullptr) {
          for (std::int64_t i = first_range; i < group_rows; ++i) store->append_row();
        }
      }
      first += count;
      handed.advance(first);
      current = wait_for_idle_worker(pool);
      ok = current != nullptr;
    }
    pool->row_counter = group_rows;
    if (ok && !serial) ok = wait_until_all_idle(pool);
    if (ok && serial) {
      run.pool = nullptr;
      close_levelize_pool(pool, &d, false);
      pool->thread_count = 0;
      c.threaded = 0;
      if (store != nullptr) store->start(d.classes, d.class_count, c.data_access->group_number, group_rows);
      return false;
    }
  }
  while (ok && layout.view == nullptr && c.next_row_closure.routine(&c) != 0) {
    void* buffers[3] = {r.continuous_values, r.numeric_raw, r.character_raw};
    c.fetch_closure.routine(&c, "zub", buffers);
    if (d.frequency != nullptr) {
      void* f[1] = {&d.frequency_value};
      c.fetch_closure.routine(&c, "f", f);
    }
    const std::int64_t sequence = ++pool->row_counter;
    handed.advance(sequence);
    if (store != nullptr) store->append_row();
    if (!keep_incomplete && !row_complete(r, d)) {
      ++r.incomplete_rows;
      note_values_seen(r, d);
      continue;
    }
    ++r.complete_rows;
    copy_row(r, d, layout, sequence, current->rows + static_cast<std::int64_t>(current->row_count) * record);
    ++current->row_count;
    update_ranges(r, d);
    if (current->row_count < capacity) continue;
    tell_observer(*current, layout);
    hand_out_chunk(current);
    current = wait_for_idle_worker(pool);
    ok = current != nullptr;
  }
  if (ok && layout.view == nullptr) {
    tell_observer(*current, layout);
    hand_out_chunk(current);  // the last chunk, empty or not
    ok = wait_until_all_idle(pool);
  }
  // Each worker sorts its own levels for the merge.
  if (ok) ok = run_on_every_worker(pool, &sort_own_levels);
  if (!ok) {
    run.pool = nullptr;
    close_levelize_pool(pool, &d, true);  // reports the failure
    pool->thread_count = 0;
    c.threaded = 0;  // the later passes of this context run serially
    // The serial pass records the rows again from the first.
    if (store != nullptr) store->start(d.classes, d.class_count, c.data_access->group_number);
    if (worker_ended_step(pool)) end_step_of_worker(pool);
    return false;
  }
  if (layout.view != nullptr) {
    merge_ranges(r, d, run.passes);
    for (const LevelWorkerPass& p : run.passes) {
      r.complete_rows += p.kept_rows;
      r.incomplete_rows += p.incomplete_rows;
      for (std::size_t k = 0; k < p.value_seen.size(); ++k) r.value_seen[k] |= p.value_seen[k];
    }
  }
  std::vector<std::vector<std::vector<LevelNode*>>> owners;
  merge_levels(r, layout, run.passes, owners);
  if (store != nullptr) {
    // Each worker numbers the rows it recorded; should one fail to, the step's thread numbers
    // its rows once every worker has stopped.
    for (std::size_t t = 0; t < run.passes.size(); ++t) {
      run.passes[t].owned = &owners[t];
      run.passes[t].numbered_store = store;
    }
    if (!run_on_every_worker(pool, &number_own_rows)) {
      run.pool = nullptr;
      close_levelize_pool(pool, &d, false);  // reports the failure
      pool->thread_count = 0;
      c.threaded = 0;
    }
    store_row_levels(*store, d, run.passes, owners);
  }
  // The stored values are numbered through the table extension; without it the
  // combination pass formats every row's values instead.
  if (pool->level_tables == nullptr) {
    pool->level_tables =
        reinterpret_cast<HostTableExtension*>(module_kernel()->load_extension(module_kernel(), kTableExtension, 5, 0));
  }
  // With the rows' levels in the row store the combination pass reads them from there and
  // needs no table of stored values.
  keep_raw_levels(pool, pool->level_tables != nullptr && store == nullptr ? collect_raw_values(layout, run.passes)
                                                                          : nullptr);
  pool->combination_ready = 1;
  pool->combination_design = &d;
  return true;
}
