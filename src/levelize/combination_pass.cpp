// Level combinations of the effects: one insert-or-find per effect and counted observation
// into an ordered tree of int32 keys (nested levels, then crossed), the spare key node reused
// until one is actually inserted; the trees become sorted tables in the BY group's pool.
#include "levelize/combination_pass.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "design/design_row.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "levelize/node_key_index.h"
#include "levelize/ordered_tree.h"
#include "levelize/pool_chunks.h"
#include "levelize/row_access.h"
#include "levelize/threaded_combination_pass.h"
#include "levelize/level_pass.h"
#include "host/message_names.h"
#include "state/progress_notes.h"

namespace {

std::int32_t* key_of(OrderedTreeNode* node) {
  return reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(node) + kCombinationKeyOffset);
}

// The cells of the box of an effect's level counts: a row whose levels all lie in the box
// has one cell, a bit set once its combination is met. The first variable of the key varies
// slowest, so that the cells in ascending order are the combinations in key order. The
// combinations met inside the box are read from it at the end; only those outside it (a level
// outside the counts) go into the tree.
struct LevelBox {
  // Most cells of a box: the larger of this and kCellsPerRow per observation of the data set.
  static constexpr std::int64_t kBoxCells = std::int64_t{1} << 22;
  static constexpr std::int64_t kCellsPerRow = 16;
  static constexpr std::int64_t kLargestBoxCells = std::int64_t{1} << 32;
  std::vector<std::int64_t> stride;  // per CLASS variable of the effect, in key order
  std::vector<std::int32_t> extent;
  std::vector<std::uint64_t> seen;   // one bit per cell
  std::int64_t cells = 0;
  std::int64_t filled = 0;  // cells marked

  // CLASS variable j of the effect: the nested ones, then the crossed ones.
  static std::int32_t variable(const ModelEffect& effect, std::int32_t j) {
    return j < effect.nested_count ? effect.nested[j] : effect.crossed[j - effect.nested_count];
  }

  LevelBox(const DesignDescription& d, const ModelEffect& effect, std::int64_t observations) {
    if (effect.class_count <= 0 || effect.nested_count + effect.crossed_count != effect.class_count) return;
    const std::int64_t most = std::min(kLargestBoxCells, std::max(kBoxCells, kCellsPerRow * observations));
    std::int64_t count = 1;
    for (std::int32_t j = 0; j < effect.class_count; ++j) {
      const std::int32_t k = variable(effect, j);
      const std::int32_t n = k >= 0 && k < d.class_count ? d.classes[k].level_count : 0;
      if (n <= 0) return;
      extent.push_back(n);
      count *= n;
      if (count > most) return;
    }
    stride.assign(extent.size(), 1);
    for (std::size_t j = extent.size() - 1; j > 0; --j) stride[j - 1] = stride[j] * extent[j];
    cells = count;
    seen.assign(static_cast<std::size_t>((cells + 63) / 64), 0);
  }

  bool empty() const { return cells == 0; }

  // The row's cell, or -1 (no box, or a level outside it).
  std::int64_t cell_of(const ModelEffect& effect, const std::int32_t* row_levels) const {
    if (cells == 0) return -1;
    std::int64_t cell = 0;
    for (std::int32_t j = 0; j < effect.class_count; ++j) {
      const std::int32_t level = row_levels[variable(effect, j)];
      if (level < 0 || level >= extent[static_cast<std::size_t>(j)]) return -1;
      cell += level * stride[static_cast<std::size_t>(j)];
    }
    return cell;
  }

  bool marked(std::int64_t cell) const { return (seen[static_cast<std::size_t>(cell >> 6)] >> (cell & 63)) & 1u; }
  void mark(std::int64_t cell) {
    seen[static_cast<std::size_t>(cell >> 6)] |= std::uint64_t{1} << (cell & 63);
    ++filled;
  }
  bool full() const { return filled == cells; }

  // The key of a cell (nested levels, then crossed).
  void key_of_cell(std::int64_t cell, std::int32_t* key) const {
    for (std::size_t j = 0; j < extent.size(); ++j) {
      key[j] = static_cast<std::int32_t>(cell / stride[j]);
      cell %= stride[j];
    }
  }

  // Calls f(cell) for every marked cell in ascending order.
  template <typename F>
  void for_each_marked(F&& f) const {
    for (std::size_t w = 0; w < seen.size(); ++w) {
      for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
        f(static_cast<std::int64_t>(w) * 64 + __builtin_ctzll(bits));
      }
    }
  }
};

}  // namespace

bool fill_combination_key(const ModelEffect& effect, const std::int32_t* row_levels, std::int32_t* key) {
  bool negative = false;
  for (std::int32_t j = 0; j < effect.nested_count; ++j) key[j] = row_levels[effect.nested[j]];
  for (std::int32_t j = 0; j < effect.crossed_count; ++j) key[effect.nested_count + j] = row_levels[effect.crossed[j]];
  for (std::int32_t j = 0; j < effect.class_count; ++j) negative = negative || key[j] < 0;
  return negative;
}

CombinationRowReader::CombinationRowReader(LevelizationContext* context)
    : context_(context),
      fetch_response_((context->design->flags & kDesignNoResponseFetch) == 0),
      keep_incomplete_((context->design->flags2 & kDesignKeepIncompleteRows) != 0),
      responses_(static_cast<std::size_t>(context->response_count > 0 ? context->response_count : 1)) {
  context->begin_closure.routine(context);
}

int CombinationRowReader::next() {
  LevelizationContext& c = *context_;
  while (c.next_row_closure.routine(context_) != 0) {
    const std::int32_t flags =
        fetch_response_ ? levelize_row(context_, responses_.data(), &weight_, c.frequency ? &frequency_ : nullptr)
                        : levelize_row(context_, nullptr, nullptr, nullptr);
    if (keep_incomplete_ || (flags & ~kRowCountedForCombinations) == 0) return 1;
  }
  return 0;
}

void collect_level_combinations(LevelizationContext* context) {
  LevelizationContext& c = *context;
  DesignDescription& d = *c.design;
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    d.effects[e].combination_count = d.effects[e].class_count == 0 ? 1 : 0;
    d.effects[e].combination_table = nullptr;
  }
  if (d.class_count == 0) return;
  HostAllocator* pool = host_create_pool(0, 1024, kAllocZeroedNeverNull, 0);
  PoolChunks nodes{pool};
  std::vector<OrderedTreeNode*> roots(static_cast<std::size_t>(d.effect_count), nullptr);
  std::vector<std::vector<std::int32_t>> merged;
  std::vector<LevelBox> boxes;
  const bool threaded = collect_combinations_threaded(context, &merged);
  if (!threaded) {
    std::vector<OrderedTreeNode*> spares(static_cast<std::size_t>(d.effect_count), nullptr);
    // A combination met before is found in the hash (or, when the levels span a small box, in
    // a table of the box's cells); only a new one goes into the tree.
    std::vector<NodeKeyIndex> met(static_cast<std::size_t>(d.effect_count), NodeKeyIndex{kCombinationKeyOffset});
    std::int64_t observations = 0;
    if (c.data_access->data_set == nullptr ||
        host_data_set_attribute(c.data_access->data_set, kAttributeObservations, &observations) < 0) {
      observations = 0;
    }
    boxes.reserve(static_cast<std::size_t>(d.effect_count));
    for (std::int32_t e = 0; e < d.effect_count; ++e) boxes.emplace_back(d, d.effects[e], observations);
    const bool keep_incomplete = (d.flags2 & kDesignKeepIncompleteRows) != 0;
    // Once every effect's box is full no row can add a combination, and the rows left are
    // not read. Rows whose levels may lie outside the boxes (kept incomplete rows, constructed
    // pieces, lagged levels) are always read to the end.
    std::int32_t open_boxes = 0;
    bool may_stop = !keep_incomplete && d.piece_count == 0 && !d.lag_indexing;
    for (std::int32_t e = 0; e < d.effect_count; ++e) {
      if (d.effects[e].class_count == 0) continue;
      if (boxes[static_cast<std::size_t>(e)].empty()) may_stop = false;
      ++open_boxes;
    }
    CombinationRowReader rows(context);
    ProgressCounter read(msg::kLevelizingRowsProgress, group_rows_for_progress(c));
    for (std::int64_t row = 0; (!may_stop || open_boxes > 0) && rows.next() != 0; read.advance(++row)) {
      for (std::int32_t e = 0; e < d.effect_count; ++e) {
        ModelEffect& effect = d.effects[e];
        if (effect.class_count == 0) continue;
        LevelBox& box = boxes[static_cast<std::size_t>(e)];
        const std::int64_t cell = box.cell_of(effect, c.row_levels);
        if (cell >= 0) {
          if (box.marked(cell)) continue;
          box.mark(cell);
          ++effect.combination_count;
          if (box.full()) --open_boxes;
          continue;
        }
        OrderedTreeNode*& spare = spares[static_cast<std::size_t>(e)];
        if (spare == nullptr) {
          spare = static_cast<OrderedTreeNode*>(nodes.take(kCombinationKeyOffset + 4 * effect.class_count));
        }
        std::int32_t* key = key_of(spare);
        if (fill_combination_key(effect, c.row_levels, key) && keep_incomplete) continue;
        NodeKeyIndex& index = met[static_cast<std::size_t>(e)];
        if (find_indexed_node(index, key, 4 * effect.class_count) != nullptr) continue;
        OrderedTreeNode* found = insert_tree_node(&roots[static_cast<std::size_t>(e)], spare, 4 * effect.class_count,
                                                  kCombinationKeyOffset, &compare_int_keys);
        if (found != nullptr) add_indexed_node(pool, index, found, 4 * effect.class_count);
        if (found == spare) {
          ++effect.combination_count;
          spare = nullptr;
        }
      }
    }
    for (NodeKeyIndex& index : met) release_indexed_nodes(index);
  }

  HostAllocator* group = c.data_access->group_pool;
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    ModelEffect& effect = d.effects[e];
    if (effect.class_count == 0) continue;
    const std::int32_t width = effect.class_count;
    effect.combination_table = static_cast<std::int32_t*>(
        pool_alloc(group, 4 * width * (effect.combination_count > 0 ? effect.combination_count : 1), kAllocTaggedZeroedNeverNull));
    // Table rows hold the crossed levels, then the nested ones.
    auto store = [&](std::int32_t row, const std::int32_t* key) {
      std::int32_t* out = effect.combination_table + static_cast<std::int64_t>(row) * width;
      for (std::int32_t j = 0; j < effect.crossed_count; ++j) out[j] = key[effect.nested_count + j];
      for (std::int32_t j = 0; j < effect.nested_count; ++j) out[effect.crossed_count + j] = key[j];
    };
    if (threaded) {
      const std::vector<std::int32_t>& keys = merged[static_cast<std::size_t>(e)];
      for (std::int32_t row = 0; row < effect.combination_count; ++row) {
        store(row, keys.data() + static_cast<std::int64_t>(row) * width);
      }
      continue;
    }
    // The tree's combinations and the box's, merged in key order (they never share a key).
    void* list = roots[static_cast<std::size_t>(e)];
    host_tree_to_list(&list);
    auto* node = static_cast<OrderedTreeNode*>(list);
    std::int32_t row = 0;
    std::vector<std::int32_t> cell_key(static_cast<std::size_t>(width));
    const LevelBox& box = boxes[static_cast<std::size_t>(e)];
    box.for_each_marked([&](std::int64_t cell) {
      box.key_of_cell(cell, cell_key.data());
      for (; node != nullptr && row < effect.combination_count &&
             compare_int_keys(key_of(node), cell_key.data(), 4 * width, 0) < 0;
           node = node->left, ++row) {
        store(row, key_of(node));
      }
      if (row < effect.combination_count) store(row++, cell_key.data());
    });
    for (; node != nullptr && row < effect.combination_count; node = node->left, ++row) store(row, key_of(node));
  }
  host_destroy_pool(pool);
}

void count_design_columns(DesignDescription* design) {
  DesignDescription& d = *design;
  d.column_total = 0;
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    ModelEffect& effect = d.effects[e];
    effect.first_column = d.column_total;
    effect.class_columns = (d.flags & kDesignFullRank) != 0
                               ? static_cast<std::int32_t>(full_rank_class_columns(d, e))
                               : effect.combination_count;
    std::int64_t columns = effect.class_columns;
    for (std::int32_t p = 0; p < effect.piece_count; ++p) columns *= d.pieces[effect.pieces[p]].column_count;
    effect.column_count = static_cast<std::int32_t>(columns);
    d.column_total += effect.column_count;
  }
}

void build_column_level_tables(DesignDescription* design, HostAllocator* allocator) {
  DesignDescription& d = *design;
  const bool full_rank = (d.flags & kDesignFullRank) != 0;
  if (full_rank) {
    std::vector<std::int32_t> work(2 * static_cast<std::size_t>(d.class_count));
    for (std::int32_t e = 0; e < d.effect_count; ++e) {
      ModelEffect& effect = d.effects[e];
      if (effect.class_count > 0 && effect.full_rank_table == nullptr) {
        build_full_rank_combinations(&d, allocator, &effect, work.data());
      }
    }
  }
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    ModelEffect& effect = d.effects[e];
    // Full-rank columns stand for the full-rank table's rows, indicator columns for the
    // observed combinations.
    std::int32_t* levels = full_rank ? effect.full_rank_table : effect.combination_table;
    if (d.piece_count == 0 || effect.piece_count == 0) {
      effect.column_levels = levels;
      effect.column_row_width = effect.class_count;
      continue;
    }
    const std::int32_t pieces = effect.piece_count;
    const std::int32_t width = pieces + effect.class_count;
    std::vector<std::int64_t> place(static_cast<std::size_t>(pieces));
    place[static_cast<std::size_t>(pieces - 1)] = effect.class_columns;
    for (std::int32_t p = pieces - 2; p >= 0; --p) {
      place[static_cast<std::size_t>(p)] = place[static_cast<std::size_t>(p + 1)] * d.pieces[effect.pieces[p + 1]].column_count;
    }
    effect.column_row_width = width;
    effect.column_levels = static_cast<std::int32_t*>(
        pool_alloc(allocator, 4 * width * (effect.column_count > 0 ? effect.column_count : 1), kAllocTaggedZeroedNeverNull));
    for (std::int32_t j = 0; j < effect.column_count; ++j) {
      std::int32_t* row = effect.column_levels + static_cast<std::int64_t>(j) * width;
      for (std::int32_t p = 0; p < pieces; ++p) {
        row[p] = static_cast<std::int32_t>((j / place[static_cast<std::size_t>(p)]) % d.pieces[effect.pieces[p]].column_count);
      }
      const std::int32_t combination = effect.class_columns > 0 ? j % effect.class_columns : 0;
      for (std::int32_t k = 0; k < effect.class_count; ++k) {
        row[pieces + k] = levels != nullptr ? levels[static_cast<std::int64_t>(combination) * effect.class_count + k] : -1;
      }
    }
  }
}
