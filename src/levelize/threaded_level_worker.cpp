// The workers of the threaded level pass (see threaded_level_worker.h).
#include "levelize/threaded_level_worker.h"

#include <algorithm>
#include <cstring>

#include "host/host_ops.h"
#include "host/module_globals.h"
#include "levelize/level_row_tests.h"
#include "parse/text_utils.h"
#include "qor/abi/missing_value.h"

namespace threaded_levels {
namespace {

constexpr std::int32_t kNodesPerBlock = 50;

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
  // As in the serial pass, a character level is keyed by its left-justified text, cut to the
  // display width after its leading blanks are gone.
  const ClassVariable& v = layout.design->classes[k];
  if (text != nullptr && !v.keep_position && f.output_length > 0 && f.output[0] == ' ') {
    justify_text(f.output, f.output_length, 'L', nullptr, nullptr);
  }
  std::memset(node->key, ' ', static_cast<std::size_t>(layout.largest_width));
  std::memcpy(node->key, f.output, static_cast<std::size_t>(std::min(f.output_length, v.display_width)));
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

// Hashes of stored values of this many slots or more (256 KB) are loaded ahead of their
// look-ups: a worker's hashes then no longer stay in its share of the cache.
constexpr std::int64_t kLeastFarSlots = std::int64_t{1} << 14;
constexpr std::int32_t kSlotAhead = 16;
constexpr std::int32_t kLevelAhead = 8;

// Starts loading, for the variables `far`, the hash slot a row kSlotAhead rows after `row` will
// look up and the level a row kLevelAhead rows after it will add to. It only touches memory.
void look_ahead(const LevelWorkerPass& p, const std::vector<std::int32_t>& far, const unsigned char* rows,
                std::int32_t record, std::int32_t row, std::int32_t count) {
  const PassLayout& layout = *p.layout;
  const DesignDescription& d = *layout.design;
  for (const std::int32_t k : far) {
    const auto kk = static_cast<std::size_t>(k);
    const bool numeric = d.classes[k].descriptor->type == kVariableNumeric;
    const std::int32_t width = numeric ? 8 : d.classes[k].descriptor->length;
    if (row + kSlotAhead < count) {
      prefetch_indexed_slot(p.by_value[kk], rows + static_cast<std::int64_t>(row + kSlotAhead) * record + layout.field_offsets[kk],
                            width);
    }
    if (row + kLevelAhead < count && width <= kSlotKeyBytes) {
      const void* met = find_indexed_node(p.by_value[kk], rows + static_cast<std::int64_t>(row + kLevelAhead) * record +
                                                              layout.field_offsets[kk], width);
      if (met != nullptr) __builtin_prefetch(&static_cast<const ThreadLevelNode*>(met)->frequency, 1);
    }
  }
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

// Marks the variables that hold a value in an incomplete chunk record, as note_values_seen
// does for the serial pass.
void note_record_values(LevelWorkerPass& p, const unsigned char* rec) {
  const PassLayout& layout = *p.layout;
  const DesignDescription& d = *layout.design;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    if (v.descriptor == nullptr) continue;
    const unsigned char* field = rec + layout.field_offsets[static_cast<std::size_t>(k)];
    const bool held = v.descriptor->type == kVariableNumeric
                          ? !is_missing(read_double(field))
                          : trimmed_length(reinterpret_cast<const char*>(field), v.descriptor->length) != 0;
    if (held) p.value_seen[static_cast<std::size_t>(k)] = 1;
  }
  for (std::size_t j = 0; j < layout.continuous_offsets.size(); ++j) {
    if (!is_missing(read_double(rec + layout.continuous_offsets[j]))) p.value_seen[static_cast<std::size_t>(d.class_count) + j] = 1;
  }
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
    if (!layout.keep_incomplete && !record_complete(layout, rec)) {
      ++p.incomplete_rows;
      note_record_values(p, rec);
      continue;
    }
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

}  // namespace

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
  // The variables whose hash of stored values has outgrown the cache: each row starts loading
  // the slot of a row kSlotAhead rows on, and the level of a row kLevelAhead rows on.
  std::vector<std::int32_t> far;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const NodeKeyIndex& index = p.by_value[static_cast<std::size_t>(k)];
    if (layout.collect[static_cast<std::size_t>(k)] && index.slots != nullptr && index.mask + 1 >= kLeastFarSlots) {
      far.push_back(k);
    }
  }
  for (std::int32_t row = 0; row < worker->row_count; ++row) {
    const unsigned char* rec = worker->rows + static_cast<std::int64_t>(row) * record;
    if (!far.empty()) look_ahead(p, far, worker->rows, record, row, worker->row_count);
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

std::int32_t sort_own_levels(LevelThreadState* worker) {
  auto& p = *static_cast<LevelWorkerPass*>(worker->pass);
  const DesignDescription& d = *p.layout->design;
  p.sorted.resize(p.levels.size());
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const auto kk = static_cast<std::size_t>(k);
    if (!p.layout->collect[kk]) continue;
    const auto w = static_cast<std::size_t>(d.classes[k].display_width);
    const std::uint64_t mask = w >= 8 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> (8 * w));
    std::vector<SortedLevel>& sorted = p.sorted[kk];
    sorted.clear();
    sorted.reserve(p.levels[kk].size());
    for (ThreadLevelNode* level : p.levels[kk]) {
      std::uint64_t x;  // the key has room for eight bytes whatever the width
      std::memcpy(&x, level->key, sizeof x);
      sorted.push_back({__builtin_bswap64(x) & mask, level});
    }
    // The levels are in the order made: a stable sort keeps that order for a text made twice.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [w](const SortedLevel& a, const SortedLevel& b) { return before_in_text(a, b, w); });
  }
  return 0;
}

bool prepare_workers(std::vector<LevelWorkerPass>& passes, const PassLayout& layout, FormatPool* formats) {
  HostKernel* kernel = module_kernel();
  static const std::int32_t kPoolParameters[4] = {0, 4096, 0, 0};
  const auto n = static_cast<std::size_t>(layout.design->class_count);
  for (std::size_t t = 0; t < passes.size(); ++t) {
    LevelWorkerPass& p = passes[t];
    p.layout = &layout;
    p.formatter = &formats->formatters[t];
    p.levels.resize(n);
    p.sorted.resize(n);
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
    p.value_seen.assign(n + static_cast<std::size_t>(layout.design->continuous_count), 0);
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
    p.sorted.clear();
    p.tables = nullptr;
    p.nodes = nullptr;
  }
}

}  // namespace threaded_levels
