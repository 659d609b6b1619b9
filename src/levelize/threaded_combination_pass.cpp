// Threaded combination pass. Chunk rows are the observations' level vectors (one int32 per
// CLASS variable, padded to a multiple of 8 bytes); workers insert every effect's key into an
// ordered tree of their own, nodes carved from per-effect blocks of 50; the merge walks the
// workers' trees in key order side by side and keeps each distinct key once.
#include "levelize/threaded_combination_pass.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "host/module_globals.h"
#include "host/host_ops.h"
#include "levelize/combination_pass.h"
#include "levelize/levelize_pool.h"
#include "levelize/row_level_store.h"
#include "levelize/levelize_pool_rules.h"
#include "levelize/raw_level_table.h"
#include "levelize/row_access.h"
#include "qor/abi/missing_value.h"
#include "numeric/number_utils.h"
#include "levelize/ordered_tree.h"

namespace {

constexpr std::int32_t kNodesPerBlock = 50;

std::atomic<std::int32_t> g_chunk_rows{0};
std::atomic<bool> g_with_stored_levels{false};

// The effects with CLASS variables, shared read-only by the workers.
struct CombinationLayout {
  const DesignDescription* design;
  std::vector<std::int32_t> effects;     // design positions of the effects with CLASS variables
  std::vector<std::int32_t> node_sizes;  // per such effect
  std::int32_t stride = 0;               // bytes of one chunk row
  bool keep_incomplete = false;
};

struct CombinationWorkerPass {
  const CombinationLayout* layout = nullptr;
  std::vector<OrderedTreeNode*> roots;     // per effect with CLASS variables
  std::vector<char*> blocks;
  std::vector<std::int32_t> left;
  HostNamedPool* nodes = nullptr;
};

char* take_key_node(CombinationWorkerPass& p, std::size_t j) {
  const std::int32_t size = p.layout->node_sizes[j];
  if (p.left[j] == 0) {
    if (!worker_block_allowed(WorkerPass::combinations)) return nullptr;
    p.blocks[j] = static_cast<char*>(p.nodes->allocate(p.nodes, static_cast<std::int64_t>(size) * kNodesPerBlock, 0));
    if (p.blocks[j] == nullptr) return nullptr;
    p.left[j] = kNodesPerBlock;
  }
  char* node = p.blocks[j];
  p.blocks[j] += size;
  --p.left[j];
  return node;
}

void give_back_key_node(CombinationWorkerPass& p, std::size_t j) {
  p.blocks[j] -= p.layout->node_sizes[j];
  ++p.left[j];
}

std::int32_t collect_chunk_combinations(LevelThreadState* worker) {
  auto& p = *static_cast<CombinationWorkerPass*>(worker->pass);
  const CombinationLayout& layout = *p.layout;
  const DesignDescription& d = *layout.design;
  for (std::int32_t row = 0; row < worker->row_count; ++row) {
    const auto* levels =
        reinterpret_cast<const std::int32_t*>(worker->rows + static_cast<std::int64_t>(row) * layout.stride);
    for (std::size_t j = 0; j < layout.effects.size(); ++j) {
      const ModelEffect& effect = d.effects[layout.effects[j]];
      char* node = take_key_node(p, j);
      if (node == nullptr) return 1;
      auto* key = reinterpret_cast<std::int32_t*>(node + kCombinationKeyOffset);
      if (fill_combination_key(effect, levels, key) && layout.keep_incomplete) {
        give_back_key_node(p, j);
        continue;
      }
      auto* key_node = reinterpret_cast<OrderedTreeNode*>(node);
      OrderedTreeNode* found =
          insert_tree_node(&p.roots[j], key_node, 4 * effect.class_count, kCombinationKeyOffset, &compare_int_keys);
      if (found == nullptr) return 1;
      if (found != key_node) give_back_key_node(p, j);
    }
  }
  return 0;
}

void combination_thread_main(void* argument) { run_level_worker(static_cast<LevelThreadState*>(argument)); }

CombinationLayout describe_combinations(const DesignDescription& d) {
  CombinationLayout layout;
  layout.design = &d;
  layout.keep_incomplete = (d.flags2 & kDesignKeepIncompleteRows) != 0;
  layout.stride = (d.class_count * 4 + 7) / 8 * 8;
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    if (d.effects[e].class_count == 0) continue;
    layout.effects.push_back(e);
    layout.node_sizes.push_back((kCombinationKeyOffset + 4 * d.effects[e].class_count + 7) / 8 * 8);
  }
  return layout;
}

// The resources of one threaded pass, released together on every way out.
struct CombinationResources {
  LevelizationContext* context = nullptr;  // set once the workers run
  std::vector<CombinationWorkerPass> passes;
  ~CombinationResources() {
    close_level_threads(context);
    for (CombinationWorkerPass& p : passes)
      if (p.nodes != nullptr) p.nodes->destroy(p.nodes);
  }
};

bool prepare_workers(CombinationResources& run, const CombinationLayout& layout, std::int32_t workers) {
  HostKernel* kernel = module_kernel();
  static const std::int32_t kPoolParameters[4] = {0, 4096, 0, 0};
  run.passes.resize(static_cast<std::size_t>(workers));
  const std::size_t n = layout.effects.size();
  for (CombinationWorkerPass& p : run.passes) {
    p.layout = &layout;
    p.roots.assign(n, nullptr);
    p.blocks.assign(n, nullptr);
    p.left.assign(n, 0);
    p.nodes = kernel->create_named_pool(kernel, kPoolParameters, nullptr, nullptr);
    if (p.nodes == nullptr) return false;
  }
  return true;
}

// The keys of a worker's tree in ascending order.
void keys_in_order(OrderedTreeNode* root, std::vector<const std::int32_t*>& out) {
  std::vector<OrderedTreeNode*> path;
  for (OrderedTreeNode* node = root; node != nullptr || !path.empty();) {
    while (node != nullptr) {
      path.push_back(node);
      node = node->left;
    }
    node = path.back();
    path.pop_back();
    out.push_back(reinterpret_cast<const std::int32_t*>(reinterpret_cast<const char*>(node) + kCombinationKeyOffset));
    node = node->right;
  }
}

// Merges the workers' sorted keys of every effect into one sorted list without repeats and
// counts the effect's combinations.
void merge_combinations(const CombinationLayout& layout, const std::vector<CombinationWorkerPass>& passes,
                        DesignDescription& d, std::vector<std::vector<std::int32_t>>& keys) {
  keys.assign(static_cast<std::size_t>(d.effect_count), {});
  std::vector<std::vector<const std::int32_t*>> lists(passes.size());
  std::vector<std::size_t> next(passes.size());
  for (std::size_t j = 0; j < layout.effects.size(); ++j) {
    ModelEffect& effect = d.effects[layout.effects[j]];
    const std::int32_t key_length = 4 * effect.class_count;
    std::size_t total = 0;
    for (std::size_t t = 0; t < passes.size(); ++t) {
      lists[t].clear();
      keys_in_order(passes[t].roots[j], lists[t]);
      next[t] = 0;
      total += lists[t].size();
    }
    std::vector<std::int32_t>& out = keys[static_cast<std::size_t>(layout.effects[j])];
    out.reserve(total * static_cast<std::size_t>(effect.class_count));
    const std::int32_t* last = nullptr;
    for (;;) {
      const std::int32_t* smallest = nullptr;
      std::size_t from = 0;
      for (std::size_t t = 0; t < passes.size(); ++t) {
        if (next[t] == lists[t].size()) continue;
        const std::int32_t* key = lists[t][next[t]];
        if (smallest == nullptr || compare_int_keys(key, smallest, key_length, 0) < 0) {
          smallest = key;
          from = t;
        }
      }
      if (smallest == nullptr) break;
      ++next[from];
      if (last != nullptr && compare_int_keys(smallest, last, key_length, 0) == 0) continue;
      out.insert(out.end(), smallest, smallest + effect.class_count);
      last = smallest;
      ++effect.combination_count;
    }
  }
}

// The observations the combination pass counts, indexed by their stored CLASS values
// through the level pass's table of stored values: the step's thread formats nothing. A row
// with a stored value the table lacks is indexed by levelize_row instead, so every row gets
// the flags the serial pass gives it. Designs with constructed effects or LAG indexing use
// CombinationRowReader.
class StoredValueRows {
 public:
  StoredValueRows(LevelizationContext* context, const RawLevelTable* table)
      : context_(context),
        table_(*table),
        fetch_response_((context->design->flags & kDesignNoResponseFetch) == 0),
        keep_incomplete_((context->design->flags2 & kDesignKeepIncompleteRows) != 0),
        responses_(static_cast<std::size_t>(context->response_count > 0 ? context->response_count : 1)) {
    const DesignDescription& d = *context->design;
    for (std::int32_t k = 0; k < d.class_count; ++k) {
      const VariableDescriptor* v = d.classes[k].descriptor;
      if (v == nullptr) continue;
      if (v->type == kVariableNumeric) {
        numeric_list_.push_back(k);
      } else {
        character_list_.push_back(k);
        character_bytes_.emplace_back(static_cast<std::size_t>(v->length));
      }
    }
    numeric_raw_.resize(numeric_list_.size());
    for (std::vector<char>& bytes : character_bytes_) {
      character_raw_.push_back(StoredText{bytes.data(), static_cast<std::int32_t>(bytes.size())});
    }
    letters_ = "zub";
    buffers_ = {context->row_continuous, numeric_raw_.data(), character_raw_.data()};
    if (fetch_response_) {
      letters_ += "yw";
      buffers_.push_back(responses_.data());
      buffers_.push_back(&weight_);
      if (context->frequency != nullptr) {
        letters_ += 'f';
        buffers_.push_back(&frequency_);
      }
    }
    context->begin_closure.routine(context);
  }

  static bool applies(const LevelizationContext& c) {
    return c.pool != nullptr && c.pool->raw_levels != nullptr && c.design->piece_count == 0 && !c.design->lag_indexing;
  }

  int next() {
    LevelizationContext& c = *context_;
    while (c.next_row_closure.routine(context_) != 0) {
      const std::int32_t flags = index_row();
      if (keep_incomplete_ || (flags & ~kRowCountedForCombinations) == 0) return 1;
    }
    return 0;
  }

 private:
  bool find_levels() {
    LevelizationContext& c = *context_;
    for (std::size_t i = 0; i < numeric_list_.size(); ++i) {
      const std::int32_t k = numeric_list_[i];
      std::uint64_t bits;
      std::memcpy(&bits, &numeric_raw_[i], sizeof bits);
      const auto& levels = table_.number_levels[static_cast<std::size_t>(k)];
      const auto it = levels.find(bits);
      if (it == levels.end()) return false;
      c.row_levels[k] = it->second;
    }
    for (std::size_t i = 0; i < character_list_.size(); ++i) {
      const std::int32_t k = character_list_[i];
      key_.assign(character_raw_[i].buffer, static_cast<std::size_t>(character_raw_[i].length));
      const auto& levels = table_.character_levels[static_cast<std::size_t>(k)];
      const auto it = levels.find(key_);
      if (it == levels.end()) return false;
      c.row_levels[k] = it->second;
    }
    return true;
  }

  // The flags levelize_row gives the current row, for a design without constructed
  // effects and LAG indexing.
  std::int32_t index_row() {
    LevelizationContext& c = *context_;
    const DesignDescription& d = *c.design;
    c.fetch_closure.routine(context_, letters_.c_str(), buffers_.data());
    if (!find_levels()) {
      return fetch_response_ ? levelize_row(context_, responses_.data(), &weight_, c.frequency ? &frequency_ : nullptr)
                             : levelize_row(context_, nullptr, nullptr, nullptr);
    }
    std::int32_t flags = unknown_level_flags(c, d, c.row_levels);
    for (std::int32_t i = 0; i < d.continuous_count; ++i) {
      if (d.continuous[i].descriptor != nullptr && is_missing(c.row_continuous[i])) {
        flags |= kRowNotPlaced | kRowMissingContinuous;
      }
    }
    if (c.extra_b != nullptr && is_missing(c.extra_b->value)) flags |= kRowNotPlaced;
    if (c.extra_c != nullptr && is_missing(c.extra_c->value)) flags |= kRowMissingResponse;
    if (fetch_response_ && has_nan(responses_.data(), c.response_count)) flags |= kRowMissingResponse;
    if (c.extra_a != nullptr && is_missing(c.extra_a->value)) flags |= kRowMissingResponse;
    if (fetch_response_ && c.weights != nullptr && (is_missing(weight_) || !(weight_ > 0))) flags |= kRowBadWeight;
    if (fetch_response_ && c.frequency != nullptr && (is_missing(frequency_) || !(frequency_ > 0))) {
      flags |= kRowBadWeight;
    }
    return flags;
  }

  LevelizationContext* context_;
  const RawLevelTable& table_;
  bool fetch_response_;
  bool keep_incomplete_;
  std::vector<double> responses_;
  double weight_ = 0;
  double frequency_ = 0;
  std::vector<std::int32_t> numeric_list_;
  std::vector<std::int32_t> character_list_;
  std::vector<double> numeric_raw_;
  std::vector<std::vector<char>> character_bytes_;
  std::vector<StoredText> character_raw_;
  std::string key_;
  std::string letters_;
  std::vector<void*> buffers_;
};

// Reads the counted observations and hands their level vectors to idle workers; false when
// a worker stopped on a failure.
template <typename Rows>
bool hand_out_rows(Rows& rows, LevelizationContext& c, LevelizePool& pool, std::int32_t capacity,
                   std::int32_t stride) {
  LevelThreadState* current = &pool.workers[0];
  const std::size_t row_bytes = static_cast<std::size_t>(c.design->class_count) * 4;
  while (rows.next() != 0) {
    ++pool.row_counter;
    std::memcpy(current->rows + static_cast<std::int64_t>(current->row_count) * stride, c.row_levels, row_bytes);
    if (++current->row_count < capacity) continue;
    hand_out_chunk(current);
    current = wait_for_idle_worker(&pool);
    if (current == nullptr) return false;
  }
  hand_out_chunk(current);  // the last chunk, empty or not
  return wait_until_all_idle(&pool);
}

}  // namespace

void set_combination_chunk_rows(std::int32_t rows) { g_chunk_rows.store(rows); }
void set_combination_threads_with_stored_levels(bool on) { g_with_stored_levels.store(on); }

bool collect_combinations_threaded(LevelizationContext* context, std::vector<std::vector<std::int32_t>>* keys) {
  LevelizationContext& c = *context;
  DesignDescription& d = *c.design;
  LevelizePool* pool = c.pool;
  if (pool == nullptr || !pool->combination_ready || c.threaded < 1 || d.class_count < 1) return false;
  pool->combination_ready = 0;
  const CombinationLayout layout = describe_combinations(d);
  // Another design swapped in since the level pass, or nothing to collect: serially. So too
  // when the row store holds every row's levels: the serial pass then reads them from there
  // and marks each combination in a bit box, which costs less than the step's thread copying
  // the rows out and every worker keeping the combinations it met in trees of its own.
  const bool stored = c.row_level_store != nullptr && d.piece_count == 0 && !d.lag_indexing &&
                      c.row_level_store->row(d.classes, d.class_count, c.data_access->group_number, 0) != nullptr;
  if (pool->combination_design != &d || layout.effects.empty() || (stored && !g_with_stored_levels.load())) {
    keep_raw_levels(pool, nullptr);
    return false;
  }
  const std::int32_t workers = c.threaded;
  std::int32_t capacity = g_chunk_rows.load();
  if (capacity <= 0) {
    std::int32_t units = 0;
    host_available_memory(&units, 0);
    capacity = combination_chunk_rows(pool->rows_per_chunk, units, workers, layout.stride);
  }
  CombinationResources run;
  if (capacity < 1 || !prepare_workers(run, layout, workers) ||
      !start_level_workers(pool, workers, capacity, layout.stride, &combination_thread_main,
                           &collect_chunk_combinations)) {
    pool->message_code = 1;
    keep_raw_levels(pool, nullptr);
    return false;  // set-up failures fall back to the serial pass silently
  }
  run.context = context;
  for (std::int32_t t = 0; t < workers; ++t) pool->workers[t].pass = &run.passes[static_cast<std::size_t>(t)];

  pool->row_counter = 0;
  pool->active = 1;
  bool ok;
  if (StoredValueRows::applies(c) && !number_raw_levels(context, pool->raw_levels, pool->level_tables)) {
    keep_raw_levels(pool, nullptr);  // the rows' values are formatted instead
  }
  if (StoredValueRows::applies(c)) {
    StoredValueRows rows(context, pool->raw_levels);
    ok = hand_out_rows(rows, c, *pool, capacity, layout.stride);
  } else {
    CombinationRowReader rows(context);
    ok = hand_out_rows(rows, c, *pool, capacity, layout.stride);
  }
  keep_raw_levels(pool, nullptr);
  if (!ok) {
    run.context = nullptr;
    close_level_threads(context);  // reports the failure
    c.threaded = 0;
    if (worker_ended_step(context->pool)) end_step_of_worker(context->pool);
    return false;
  }
  merge_combinations(layout, run.passes, d, *keys);
  return true;
}
