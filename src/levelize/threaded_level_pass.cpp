// Threaded level collection. The step's thread hands each idle worker a range of the group's
// rows, which the worker reads into its chunk records through the host's block read and tests
// (or, for a data set read through routines of its own, the step's thread reads, tests and
// copies the rows into the chunk records); workers format each raw value once with their own
// format instances and keep their levels in host trees of their own, nodes carved from blocks
// of 50, and each row's levels for the row store. The merge sorts every worker's levels by
// text into the reader's trees, each level as the serial pass would have found it. Where the
// workers read their own rows, the first range runs alone: when its levels say the group has a
// level every few rows, the workers stop and the serial pass runs instead.
#include "levelize/threaded_level_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/module_globals.h"
#include "host/host_ops.h"
#include "levelize/format_pool.h"
#include "levelize/level_row_tests.h"
#include "levelize/levelize_pool.h"
#include "levelize/levelize_pool_rules.h"
#include "levelize/node_key_index.h"
#include "levelize/pool_chunks.h"
#include "levelize/ordered_tree.h"
#include "levelize/raw_level_table.h"
#include "levelize/row_access.h"
#include "levelize/row_level_store.h"
#include "qor/abi/missing_value.h"
#include "parse/text_utils.h"
#include "qor/abi/level_extensions.h"

namespace {

constexpr std::int32_t kNodesPerBlock = 50;
constexpr std::int32_t kKeyOffset = 64;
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

// One level of one variable in a worker's tree; the tree's key is the text at offset 64,
// padded with blanks to the design's largest display width.
struct ThreadLevelNode {
  void* links[2];
  std::int64_t frequency;
  std::int64_t first_seen;  // row sequence number of the first row with the level here
  double number;            // smallest raw numeric value
  std::int32_t raw_length;  // stored length of a character value (0 numeric)
  std::int32_t local_index; // the worker's count of its levels of the variable before this one
  char* text;               // smallest character value, stored behind the key
  char* key_text;           // the key itself
  char key[8];
};
static_assert(offsetof(ThreadLevelNode, key) == kKeyOffset);

// A stored value longer than eight bytes and the worker's level of it; the value runs on
// past the record.
struct StoredLevel {
  ThreadLevelNode* level;
  char value[8];
};
constexpr std::int32_t kStoredValueOffset = static_cast<std::int32_t>(offsetof(StoredLevel, value));

// Read-only description of the pass that every worker shares.
struct PassLayout {
  const DesignDescription* design;
  std::int32_t frequency_offset;           // -1 without a frequency variable
  std::vector<std::int32_t> field_offsets;  // per CLASS variable
  std::vector<std::int32_t> formatter_index;  // per CLASS variable; -1 none
  std::vector<std::uint8_t> collect;        // per CLASS variable
  // Continuous values follow the CLASS fields, 8 bytes each; a variable without a descriptor
  // reads as 0, as the row getter gives it.
  std::vector<std::int32_t> continuous_offsets;
  // Workers read their rows through this record view (the host's block read); null when the
  // step's thread reads them.
  void* view = nullptr;
  bool keep_incomplete = false;
  std::int32_t largest_width = 0;
  std::int32_t largest_length = 0;          // longest character variable
  std::int32_t node_size = 0;
};

// A worker's own state for the pass.
struct LevelWorkerPass {
  const PassLayout* layout;
  ThreadFormatter* formatter;
  // Per CLASS variable: the worker's levels in the order it made them, a hash of them by
  // formatted text, and a hash of the stored values met (a number or a character value of up
  // to eight bytes held in the slot with its level, a longer one through a StoredLevel).
  std::vector<std::vector<ThreadLevelNode*>> levels;
  std::vector<NodeKeyIndex> by_text;
  std::vector<NodeKeyIndex> by_value;
  HostAllocator* tables = nullptr;  // the hashes' tables and the StoredLevel records
  PoolChunks stored{nullptr};
  HostNamedPool* nodes = nullptr;
  std::vector<char*> blocks;        // per CLASS variable: the current node block
  std::vector<std::int32_t> left;   // per CLASS variable: nodes left in it
  std::vector<std::int32_t> made;   // per CLASS variable: levels made so far
  // With a row store: per row entered, its sequence number and each CLASS variable's level
  // (local_index), or RowLevelStore::kLookUp for a value that went into no level.
  bool keep_codes = false;
  std::vector<std::int64_t> sequences;
  std::vector<std::int32_t> codes;
  // A worker that reads its own rows writes their local codes straight into the row store,
  // whose rows the step's thread has made, and keeps the ranges it read (first row, count).
  RowLevelStore* store = nullptr;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  // The ranges of the continuous values of the rows the worker read and kept (missing: none).
  std::vector<double> minima;
  std::vector<double> maxima;
  std::int64_t kept_rows = 0;  // rows read and kept
};

ThreadLevelNode* take_node(LevelWorkerPass& p, std::size_t k) {
  if (p.left[k] == 0) {
    if (!worker_block_allowed(WorkerPass::levels)) return nullptr;
    p.blocks[k] = static_cast<char*>(p.nodes->allocate(p.nodes, static_cast<std::int64_t>(p.layout->node_size) * kNodesPerBlock, 0));
    if (p.blocks[k] == nullptr) return nullptr;
    p.left[k] = kNodesPerBlock;
  }
  auto* node = reinterpret_cast<ThreadLevelNode*>(p.blocks[k]);
  p.blocks[k] += p.layout->node_size;
  --p.left[k];
  return node;
}

double read_double(const unsigned char* at) {
  double x;
  std::memcpy(&x, at, sizeof x);
  return x;
}

// The serial rule for a level seen again: a smaller (or missing) number, or smaller bytes.
void keep_smaller_raw(ThreadLevelNode& node, double number, const char* text, std::int32_t length) {
  if (text == nullptr) {
    if (is_missing(number) || (!is_missing(node.number) && number < node.number)) node.number = number;
  } else if (length > 0 && std::memcmp(text, node.text, static_cast<std::size_t>(length)) < 0) {
    std::memcpy(node.text, text, static_cast<std::size_t>(length));
  }
}

// Formats the value and finds or adds its level in *level: 0 done, 1 no node block, 2 the
// value could not be formatted (a level of blanks would be wrong: the pass is repeated).
std::int32_t enter_value(LevelWorkerPass& p, std::int32_t k, double number, const char* text,
                         std::int32_t length, std::int64_t sequence, ThreadLevelNode** level) {
  const PassLayout& layout = *p.layout;
  ThreadFormatter& f = *p.formatter;
  f.number = number;
  f.text = text;
  f.text_length = length;
  if (!worker_block_allowed(WorkerPass::formatting) ||
      format_class_value(&f, layout.formatter_index[static_cast<std::size_t>(k)]) != 0) {
    return 2;
  }
  const std::size_t kk = static_cast<std::size_t>(k);
  ThreadLevelNode* node = take_node(p, kk);
  if (node == nullptr) return 1;
  std::memset(node, 0, static_cast<std::size_t>(layout.node_size));
  node->key_text = node->key;
  std::memset(node->key, ' ', static_cast<std::size_t>(layout.largest_width));
  std::memcpy(node->key, f.output, static_cast<std::size_t>(f.output_length));
  // As in the serial pass, a character level is keyed by its left-justified text.
  const ClassVariable& v = layout.design->classes[k];
  if (text != nullptr && !v.keep_position && node->key[0] == ' ') {
    justify_text(node->key, v.display_width, 'L', nullptr, nullptr);
  }
  auto* found = static_cast<ThreadLevelNode*>(find_indexed_node(p.by_text[kk], node->key, layout.largest_width));
  if (found == nullptr) {
    if (!add_indexed_node(p.tables, p.by_text[kk], node, layout.largest_width)) return 1;
    p.levels[kk].push_back(node);
    found = node;
  }
  if (found != node) {
    ++p.left[kk];  // the node was not needed: give it back
    p.blocks[kk] -= layout.node_size;
    keep_smaller_raw(*found, number, text, length);
    *level = found;
    return 0;
  }
  node->first_seen = sequence;
  node->local_index = p.made[kk]++;
  node->number = text == nullptr ? number : 0;
  node->raw_length = text == nullptr ? 0 : length;
  if (text != nullptr) {
    node->text = node->key_text + layout.largest_width;  // the node block runs on past key[8]
    std::memcpy(node->text, text, static_cast<std::size_t>(length));
  }
  *level = node;
  return 0;
}

// Whether a chunk record passes the step thread's row test (row_complete): no CLASS value
// missing except where a missing flag allows it, no continuous value missing.
bool record_complete(const PassLayout& layout, const unsigned char* rec) {
  const DesignDescription& d = *layout.design;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    if (v.descriptor == nullptr || v.missing_level || v.missing_skip) continue;
    const unsigned char* field = rec + layout.field_offsets[static_cast<std::size_t>(k)];
    if (v.descriptor->type == kVariableNumeric) {
      if (is_missing(read_double(field))) return false;
    } else if (trimmed_length(reinterpret_cast<const char*>(field), v.descriptor->length) == 0) {
      return false;
    }
  }
  for (const std::int32_t offset : layout.continuous_offsets) {
    if (is_missing(read_double(rec + offset))) return false;
  }
  return true;
}

// Reads the worker's range of rows into its chunk records, numbers them, keeps those that pass
// the row test (all of them with incomplete rows kept) and widens the worker's ranges of the
// continuous values by them: 0, or 2 when the host could not deliver the range.
std::int32_t read_own_rows(LevelWorkerPass& p, LevelThreadState& w) {
  const PassLayout& layout = *p.layout;
  const DesignDescription& d = *layout.design;
  const std::int64_t record = layout.field_offsets.back();
  const std::int64_t asked = w.row_count;
  if (asked == 0) return 0;
  if (p.store != nullptr) p.ranges.emplace_back(w.first_row, asked);  // every row of it, kept or not
  if (host_read_view_rows(layout.view, w.first_row, asked, w.rows, record) != asked) return 2;
  std::int32_t kept = 0;
  for (std::int64_t i = 0; i < asked; ++i) {
    unsigned char* rec = w.rows + i * record;
    const std::int64_t sequence = w.first_row + i + 1;
    std::memcpy(rec, &sequence, sizeof sequence);
    for (std::int32_t j = 0; j < d.continuous_count; ++j) {
      if (d.continuous[j].descriptor == nullptr) std::memset(rec + layout.continuous_offsets[static_cast<std::size_t>(j)], 0, 8);
    }
    if (!layout.keep_incomplete && !record_complete(layout, rec)) continue;
    for (std::int32_t j = 0; j < d.continuous_count; ++j) {
      const double x = read_double(rec + layout.continuous_offsets[static_cast<std::size_t>(j)]);
      if (is_missing(x)) continue;
      double& lo = p.minima[static_cast<std::size_t>(j)];
      double& hi = p.maxima[static_cast<std::size_t>(j)];
      if (is_missing(lo) || x < lo) lo = x;
      if (is_missing(hi) || x > hi) hi = x;
    }
    if (kept != i) std::memmove(w.rows + kept * record, rec, static_cast<std::size_t>(record));
    ++kept;
  }
  w.row_count = kept;
  p.kept_rows += kept;
  return 0;
}

std::int32_t collect_chunk_levels(LevelThreadState* worker) {
  auto& p = *static_cast<LevelWorkerPass*>(worker->pass);
  const PassLayout& layout = *p.layout;
  const DesignDescription& d = *layout.design;
  if (layout.view != nullptr) {
    if (const std::int32_t status = read_own_rows(p, *worker); status != 0) return status;
  }
  const bool keep_incomplete = (d.flags2 & kDesignKeepIncompleteRows) != 0;
  const std::int32_t record = worker->pool->record_size;
  // Room for the chunk's row levels, once per chunk.
  const std::size_t first_code_row = p.sequences.size();
  if (p.keep_codes) {
    p.sequences.resize(first_code_row + static_cast<std::size_t>(worker->row_count));
    p.codes.resize(p.sequences.size() * static_cast<std::size_t>(d.class_count), RowLevelStore::kLookUp);
  }
  for (std::int32_t row = 0; row < worker->row_count; ++row) {
    const unsigned char* rec = worker->rows + static_cast<std::int64_t>(row) * record;
    std::int64_t sequence;
    std::memcpy(&sequence, rec, sizeof sequence);
    const std::int64_t weight =
        layout.frequency_offset < 0 ? 1 : frequency_weight(read_double(rec + layout.frequency_offset));
    std::int32_t* codes = nullptr;
    if (p.keep_codes) {
      p.sequences[first_code_row + static_cast<std::size_t>(row)] = sequence;
      codes = p.codes.data() + (first_code_row + static_cast<std::size_t>(row)) * static_cast<std::size_t>(d.class_count);
    } else if (p.store != nullptr) {
      codes = p.store->codes_of(sequence - 1);
    }
    for (std::int32_t k = 0; k < d.class_count; ++k) {
      const std::size_t kk = static_cast<std::size_t>(k);
      if (!layout.collect[kk]) continue;
      const ClassVariable& v = d.classes[k];
      const unsigned char* field = rec + layout.field_offsets[kk];
      const bool numeric = v.descriptor->type == kVariableNumeric;
      const double number = numeric ? read_double(field) : 0;
      const char* text = numeric ? nullptr : reinterpret_cast<const char*>(field);
      const std::int32_t length = numeric ? 0 : v.descriptor->length;
      const bool tested = (keep_incomplete && !v.missing_level) || v.missing_skip;
      if (tested && (numeric ? is_missing(number) : trimmed_length(text, length) == 0)) continue;
      const void* value = numeric ? static_cast<const void*>(field) : static_cast<const void*>(text);
      const std::int32_t value_width = numeric ? 8 : length;
      const bool in_slot = value_width <= kSlotKeyBytes;
      void* met = find_indexed_node(p.by_value[kk], value, value_width);
      ThreadLevelNode* seen = met == nullptr ? nullptr
                              : in_slot      ? static_cast<ThreadLevelNode*>(met)
                                             : static_cast<StoredLevel*>(met)->level;
      if (seen == nullptr) {
        const std::int32_t result = enter_value(p, k, number, text, length, sequence, &seen);
        if (result != 0) return result;
        bool added;
        if (in_slot) {
          added = add_indexed_value(p.tables, p.by_value[kk], value, value_width, seen);
        } else {
          auto* entry = static_cast<StoredLevel*>(p.stored.take(kStoredValueOffset + value_width));
          entry->level = seen;
          std::memcpy(entry->value, value, static_cast<std::size_t>(value_width));
          added = add_indexed_node(p.tables, p.by_value[kk], entry, value_width);
        }
        if (!added) return 1;
      }
      seen->frequency += weight;
      if (codes != nullptr) codes[k] = seen->local_index;
    }
  }
  return 0;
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

// The workers' ranges of the continuous values into the reader's, as the step's thread widens
// them row by row.
void merge_ranges(LevelReader& r, const DesignDescription& d, const std::vector<LevelWorkerPass>& passes) {
  for (const LevelWorkerPass& p : passes) {
    for (std::int32_t i = 0; i < d.continuous_count; ++i) {
      const double lo = p.minima[static_cast<std::size_t>(i)];
      const double hi = p.maxima[static_cast<std::size_t>(i)];
      if (!is_missing(lo) && (is_missing(r.minima[i]) || lo < r.minima[i])) r.minima[i] = lo;
      if (!is_missing(hi) && (is_missing(r.maxima[i]) || hi > r.maxima[i])) r.maxima[i] = hi;
    }
  }
}

// The rows of the current BY group when workers can read them through the host's block read:
// the data set is read by the host with the context's own read closures, and the frequency
// variable (if any) is the context's. -1 otherwise.
std::int64_t block_read_rows(const LevelizationContext& c, const DesignDescription& d) {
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

// A record view of the chunk record's fields: the frequency, the CLASS variables' stored values
// and the continuous values; null when the host refuses it.
void* make_block_view(const LevelizationContext& c, const DesignDescription& d, const PassLayout& layout) {
  struct Binding {
    std::uint32_t number;
    std::int32_t offset;
    std::int32_t width;
  };
  std::vector<Binding> bindings;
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
  void* view = nullptr;
  if (host_create_record_view(c.data_access->data_set, static_cast<std::int32_t>(bindings.size()), &view) != 0 ||
      view == nullptr) {
    return nullptr;
  }
  bool bound = static_cast<RecordViewHeader*>(view)->fetch_routine == nullptr;
  for (const Binding& b : bindings) {
    bound = bound && host_bind_view_variable(view, b.number, 0, static_cast<std::uintptr_t>(b.offset), b.width,
                                             kBindStored, 0, 0) == 0;
  }
  if (!bound || host_finish_view(view) != 0) {
    host_free_record_view(view);
    return nullptr;
  }
  return view;
}

// The serial pass's rule for a level's raw value: a missing number, or a smaller one, replaces
// it; character values keep the smallest bytes.
void keep_smaller_level_raw(LevelNode& node, const ThreadLevelNode& level, bool numeric) {
  if (numeric) {
    const double old = node.raw.number;
    if (is_missing(level.number) || (!is_missing(old) && level.number < old)) node.raw.number = level.number;
  } else if (level.text != nullptr && node.raw.text != nullptr && level.raw_length > 0 &&
             std::memcmp(level.text, node.raw.text, static_cast<std::size_t>(std::min(level.raw_length, node.raw_length))) < 0) {
    std::memcpy(node.raw.text, level.text, static_cast<std::size_t>(std::min(level.raw_length, node.raw_length)));
  }
}

// Gathers every worker's levels, sorted by text (equal texts in worker order), into one level
// each: the summed frequency, the earliest row and the smallest raw value of all workers, as
// the serial pass finds them whichever rows each worker had; the levels then form the
// reader's tree in one pass and their first-seen keys are renumbered 0, 1, ... as the serial
// pass numbers them. `owners[t][k][i]` becomes the level of worker t's i-th level of k.
void merge_levels(LevelReader& r, const PassLayout& layout, std::vector<LevelWorkerPass>& passes,
                  std::vector<std::vector<std::vector<LevelNode*>>>& owners) {
  const DesignDescription& d = *layout.design;
  owners.assign(passes.size(), std::vector<std::vector<LevelNode*>>(static_cast<std::size_t>(d.class_count)));
  struct Offered {
    std::uint64_t prefix;  // the text's first eight bytes, first byte highest
    ThreadLevelNode* level;
    std::int32_t worker;
  };
  std::vector<Offered> offered;
  std::vector<LevelNode*> nodes;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    const std::size_t kk = static_cast<std::size_t>(k);
    r.level_counts[k] = 0;
    if (!layout.collect[kk]) continue;
    const bool numeric = v.descriptor->type == kVariableNumeric;
    const auto w = static_cast<std::size_t>(v.display_width);
    offered.clear();
    for (std::size_t t = 0; t < passes.size(); ++t) {
      owners[t][kk].assign(static_cast<std::size_t>(passes[t].made[kk]), nullptr);
      for (ThreadLevelNode* level : passes[t].levels[kk]) {
        std::uint64_t prefix = 0;
        for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < w ? static_cast<unsigned char>(level->key[i]) : 0u);
        offered.push_back({prefix, level, static_cast<std::int32_t>(t)});
      }
    }
    const std::size_t rest = w > 8 ? w - 8 : 0;
    std::sort(offered.begin(), offered.end(), [rest](const Offered& a, const Offered& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = rest > 0 ? std::memcmp(a.level->key + 8, b.level->key + 8, rest) : 0;
      if (c != 0) return c < 0;
      if (a.worker != b.worker) return a.worker < b.worker;
      return a.level->local_index < b.level->local_index;
    });
    nodes.clear();
    for (std::size_t i = 0; i < offered.size(); ++i) {
      const ThreadLevelNode& level = *offered[i].level;
      LevelNode* node = nodes.empty() ? nullptr : nodes.back();
      if (node == nullptr || std::memcmp(node->key, level.key, w) != 0) {
        node = static_cast<LevelNode*>(r.nodes.take(r.node_size));
        std::memcpy(node->key, level.key, w);
        if (level.text != nullptr) {
          node->raw_length = level.raw_length;
          node->raw.text = static_cast<char*>(r.nodes.take(level.raw_length));
          std::memcpy(node->raw.text, level.text, static_cast<std::size_t>(level.raw_length));
        } else if (!numeric) {
          node->raw_length = level.raw_length;
          node->raw.text = nullptr;
        } else {
          node->raw.number = level.number;
          node->raw_length = 0;
        }
        node->frequency = level.frequency;
        node->first_seen = level.first_seen;
        nodes.push_back(node);
      } else {
        node->frequency += level.frequency;
        node->first_seen = std::min(node->first_seen, level.first_seen);
        keep_smaller_level_raw(*node, level, numeric);
      }
      const auto local = static_cast<std::size_t>(level.local_index);
      std::vector<LevelNode*>& owned = owners[static_cast<std::size_t>(offered[i].worker)][kk];
      if (local < owned.size()) owned[local] = node;
    }
    if (r.level_trees[k] == nullptr) {
      r.level_trees[k] = build_balanced_tree(reinterpret_cast<OrderedTreeNode* const*>(nodes.data()),
                                             static_cast<std::int64_t>(nodes.size()));
    } else {
      for (LevelNode* node : nodes) host_tree_insert(&r.level_trees[k], node, v.display_width, 0);
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const LevelNode* a, const LevelNode* b) { return a->first_seen < b->first_seen; });
    for (LevelNode* node : nodes) node->first_seen = r.level_counts[k]++;
  }
}

// Gives the row store every row's levels the workers recorded, as the serial pass would have.
void store_row_levels(RowLevelStore& store, const DesignDescription& d, std::vector<LevelWorkerPass>& passes,
                      const std::vector<std::vector<std::vector<LevelNode*>>>& owners) {
  const auto n = static_cast<std::size_t>(d.class_count);
  for (std::size_t t = 0; t < passes.size(); ++t) {
    LevelWorkerPass& p = passes[t];
    for (std::size_t i = 0; i < p.sequences.size(); ++i) {
      std::int32_t* codes = store.codes_of(p.sequences[i] - 1);
      if (codes == nullptr) continue;
      const std::int32_t* local = p.codes.data() + i * n;
      for (std::size_t k = 0; k < n; ++k) {
        const std::vector<LevelNode*>& owned = owners[t][k];
        const std::int32_t code = local[k];
        const LevelNode* node =
            code >= 0 && static_cast<std::size_t>(code) < owned.size() ? owned[static_cast<std::size_t>(code)] : nullptr;
        codes[k] = node != nullptr ? static_cast<std::int32_t>(node->first_seen) : RowLevelStore::kLookUp;
      }
    }
    p.sequences = {};
    p.codes = {};
    // The local codes a worker wrote into the store itself.
    for (const auto& [first, count] : p.ranges) {
      for (std::int64_t row = first; row < first + count; ++row) {
        std::int32_t* codes = store.codes_of(row);
        if (codes == nullptr) continue;
        for (std::size_t k = 0; k < n; ++k) {
          const std::int32_t code = codes[k];
          if (code < 0) continue;
          const std::vector<LevelNode*>& owned = owners[t][k];
          const LevelNode* node = static_cast<std::size_t>(code) < owned.size() ? owned[static_cast<std::size_t>(code)] : nullptr;
          codes[k] = node != nullptr ? static_cast<std::int32_t>(node->first_seen) : RowLevelStore::kLookUp;
        }
      }
    }
    p.ranges = {};
  }
}

// Every stored value the workers saw with its formatted text, for the combination pass.
RawLevelTable* collect_raw_values(const PassLayout& layout, const std::vector<LevelWorkerPass>& passes) {
  const DesignDescription& d = *layout.design;
  auto* table = new RawLevelTable;
  table->number_texts.resize(static_cast<std::size_t>(d.class_count));
  table->character_texts.resize(static_cast<std::size_t>(d.class_count));
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const std::size_t kk = static_cast<std::size_t>(k);
    const std::size_t width = static_cast<std::size_t>(d.classes[k].display_width);
    if (!layout.collect[kk]) continue;
    const bool numeric = d.classes[k].descriptor->type == kVariableNumeric;
    const std::int32_t length = numeric ? 8 : d.classes[k].descriptor->length;
    for (const LevelWorkerPass& p : passes) {
      for_each_indexed_node(p.by_value[kk], [&](std::uint64_t check, void* node) {
        if (numeric) {
          const auto* level = static_cast<const ThreadLevelNode*>(node);
          table->number_texts[kk].try_emplace(check, level->key, width);
        } else if (length <= kSlotKeyBytes) {
          const auto* level = static_cast<const ThreadLevelNode*>(node);
          std::string bytes(static_cast<std::size_t>(length), '\0');
          std::memcpy(bytes.data(), &check, static_cast<std::size_t>(length));
          table->character_texts[kk].try_emplace(std::move(bytes), level->key, width);
        } else {
          const auto* entry = static_cast<const StoredLevel*>(node);
          table->character_texts[kk].try_emplace(std::string(entry->value, static_cast<std::size_t>(length)),
                                                 entry->level->key, width);
        }
      });
    }
  }
  return table;
}

// Per-worker hashes and node pools; false when one could not be made.
bool prepare_workers(std::vector<LevelWorkerPass>& passes, const PassLayout& layout, FormatPool* formats) {
  HostKernel* kernel = module_kernel();
  static const std::int32_t kPoolParameters[4] = {0, 4096, 0, 0};
  const auto n = static_cast<std::size_t>(layout.design->class_count);
  for (std::size_t t = 0; t < passes.size(); ++t) {
    LevelWorkerPass& p = passes[t];
    p.layout = &layout;
    p.formatter = &formats->formatters[t];
    p.levels.resize(n);
    p.by_text.assign(n, NodeKeyIndex{kKeyOffset});
    p.by_value.assign(n, NodeKeyIndex{kStoredValueOffset});
    p.blocks.assign(n, nullptr);
    p.left.assign(n, 0);
    p.made.assign(n, 0);
    p.nodes = kernel->create_named_pool(kernel, kPoolParameters, nullptr, nullptr);
    if (p.nodes == nullptr) return false;
    p.tables = host_create_pool(0, 1024, kAllocZeroedNeverNull, 0);
    if (p.tables == nullptr) return false;
    p.stored = PoolChunks{p.tables};
    p.minima.assign(static_cast<std::size_t>(layout.design->continuous_count), missing_value());
    p.maxima.assign(static_cast<std::size_t>(layout.design->continuous_count), missing_value());
  }
  return true;
}

void release_workers(std::vector<LevelWorkerPass>& passes) {
  for (LevelWorkerPass& p : passes) {
    for (NodeKeyIndex& index : p.by_text) release_indexed_nodes(index);
    for (NodeKeyIndex& index : p.by_value) release_indexed_nodes(index);
    if (p.tables != nullptr) host_destroy_pool(p.tables);
    if (p.nodes != nullptr) p.nodes->destroy(p.nodes);
    p.levels.clear();
    p.tables = nullptr;
    p.nodes = nullptr;
  }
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
    widths.push_back(d.classes[k].display_width);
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
  const std::int64_t group_rows = block_read_rows(c, d);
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
  LevelThreadState* current = &pool->workers[0];
  bool ok = true;
  const bool keep_incomplete = (d.flags2 & kDesignKeepIncompleteRows) != 0;
  c.begin_closure.routine(&c);
  if (layout.view != nullptr) {
    // Every row has its slot in the row store before the workers fill them.
    if (store != nullptr) {
      for (std::int64_t i = 0; i < group_rows; ++i) store->append_row();
    }
    bool serial = false;
    for (std::int64_t first = 0; ok && first < group_rows; first += capacity) {
      current->first_row = first;
      current->row_count = static_cast<std::int32_t>(std::min<std::int64_t>(capacity, group_rows - first));
      tell_observer_range(*current);
      hand_out_chunk(current);
      if (first == 0 && current->row_count < group_rows) {
        // The first range runs alone, and tells whether the levels are too many to pay.
        ok = wait_until_all_idle(pool);
        const auto& probe = *static_cast<const LevelWorkerPass*>(current->pass);
        serial = ok && too_many_levels(probe, layout, probe.kept_rows, group_rows);
        if (serial) break;
      }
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
      if (store != nullptr) store->start(d.classes, d.class_count, c.data_access->group_number);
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
    if (store != nullptr) store->append_row();
    if (!keep_incomplete && !row_complete(r, d)) continue;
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
  if (layout.view != nullptr) merge_ranges(r, d, run.passes);
  std::vector<std::vector<std::vector<LevelNode*>>> owners;
  merge_levels(r, layout, run.passes, owners);
  if (store != nullptr) store_row_levels(*store, d, run.passes, owners);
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
