// The merge of the threaded level pass (see threaded_level_merge.h).
#include "levelize/threaded_level_merge.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/host_ops.h"
#include "levelize/ordered_tree.h"
#include "qor/abi/missing_value.h"

namespace threaded_levels {
namespace {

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

}  // namespace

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

// Gathers every worker's levels (each worker's sorted by sort_own_levels) in text order, equal
// texts in worker order, into one level each: the summed frequency, the earliest row and the
// smallest raw value of all workers, as the serial pass finds them whichever rows each worker
// had; the levels then form the reader's tree in one pass and their first-seen keys are
// renumbered 0, 1, ... as the serial pass numbers them. `owners[t][k][i]` becomes the level of
// worker t's i-th level of k.
void merge_levels(LevelReader& r, const PassLayout& layout, std::vector<LevelWorkerPass>& passes,
                  std::vector<std::vector<std::vector<LevelNode*>>>& owners) {
  const DesignDescription& d = *layout.design;
  owners.assign(passes.size(), std::vector<std::vector<LevelNode*>>(static_cast<std::size_t>(d.class_count)));
  struct Offered {
    SortedLevel level;
    std::int32_t worker;
  };
  std::vector<Offered> offered;
  std::vector<std::size_t> next(passes.size());  // per worker: its next level to offer
  std::vector<LevelNode*> nodes;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    const std::size_t kk = static_cast<std::size_t>(k);
    r.level_counts[k] = 0;
    if (!layout.collect[kk]) continue;
    const bool numeric = v.descriptor->type == kVariableNumeric;
    const auto w = static_cast<std::size_t>(v.display_width);
    // The workers' sorted lists merged through a heap of their next levels: the heap's top is
    // the first in text order, equal texts in worker order.
    const auto after = [w](const Offered& a, const Offered& b) {
      if (before_in_text(b.level, a.level, w)) return true;
      return !before_in_text(a.level, b.level, w) && a.worker > b.worker;
    };
    offered.clear();
    for (std::size_t t = 0; t < passes.size(); ++t) {
      owners[t][kk].assign(static_cast<std::size_t>(passes[t].made[kk]), nullptr);
      next[t] = 0;
      if (!passes[t].sorted[kk].empty()) {
        offered.push_back({passes[t].sorted[kk][0], static_cast<std::int32_t>(t)});
        next[t] = 1;
      }
    }
    std::make_heap(offered.begin(), offered.end(), after);
    nodes.clear();
    while (!offered.empty()) {
      std::pop_heap(offered.begin(), offered.end(), after);
      const Offered top = offered.back();
      const auto t = static_cast<std::size_t>(top.worker);
      const std::vector<SortedLevel>& own = passes[t].sorted[kk];
      if (next[t] < own.size()) {
        // The level comes out after about one level of every other worker: loaded meanwhile.
        __builtin_prefetch(own[next[t]].level);
        __builtin_prefetch(own[next[t]].level->key);
        offered.back() = {own[next[t]++], top.worker};
        std::push_heap(offered.begin(), offered.end(), after);
      } else {
        offered.pop_back();
      }
      const ThreadLevelNode& level = *top.level.level;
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
      std::vector<LevelNode*>& owned = owners[t][kk];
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

namespace {

// The levels of the rows worker p recorded, as merged numbers in the store.
void number_rows_of(RowLevelStore& store, std::size_t n, LevelWorkerPass& p,
                    const std::vector<std::vector<LevelNode*>>& owned) {
  const auto merged = [&owned](std::size_t k, std::int32_t code) {
    const std::vector<LevelNode*>& levels = owned[k];
    const LevelNode* node =
        code >= 0 && static_cast<std::size_t>(code) < levels.size() ? levels[static_cast<std::size_t>(code)] : nullptr;
    return node != nullptr ? static_cast<std::int32_t>(node->first_seen) : RowLevelStore::kLookUp;
  };
  for (std::size_t i = 0; i < p.sequences.size(); ++i) {
    std::int32_t* codes = store.codes_of(p.sequences[i] - 1);
    if (codes == nullptr) continue;
    const std::int32_t* local = p.codes.data() + i * n;
    for (std::size_t k = 0; k < n; ++k) codes[k] = merged(k, local[k]);
  }
  p.sequences = {};
  p.codes = {};
  // The local codes a worker wrote into the store itself.
  for (const auto& [first, count] : p.ranges) {
    for (std::int64_t row = first; row < first + count; ++row) {
      std::int32_t* codes = store.codes_of(row);
      if (codes == nullptr) continue;
      for (std::size_t k = 0; k < n; ++k) {
        if (codes[k] >= 0) codes[k] = merged(k, codes[k]);
      }
    }
  }
  p.ranges = {};
  p.rows_numbered = true;
}

}  // namespace

std::int32_t number_own_rows(LevelThreadState* worker) {
  auto& p = *static_cast<LevelWorkerPass*>(worker->pass);
  if (p.numbered_store != nullptr && p.owned != nullptr) {
    number_rows_of(*p.numbered_store, static_cast<std::size_t>(p.layout->design->class_count), p, *p.owned);
  }
  return 0;
}

// Gives the row store the levels of every row recorded by a worker that has not numbered its
// rows itself, as the serial pass would have.
void store_row_levels(RowLevelStore& store, const DesignDescription& d, std::vector<LevelWorkerPass>& passes,
                      const std::vector<std::vector<std::vector<LevelNode*>>>& owners) {
  for (std::size_t t = 0; t < passes.size(); ++t) {
    if (!passes[t].rows_numbered) number_rows_of(store, static_cast<std::size_t>(d.class_count), passes[t], owners[t]);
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

}  // namespace threaded_levels
