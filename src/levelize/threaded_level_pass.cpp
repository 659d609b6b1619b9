// Threaded level collection. The step's thread binds, tests and copies rows; workers
// enter them into private trees. Hand-off and completion go through one mutex and two
// condition variables, so the step's thread sleeps while every worker is busy. A worker
// catches every failure of its chunk and reports it; the pass is then run serially.
#include "levelize/threaded_level_pass.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/host_ops.h"
#include "levelize/level_row_tests.h"
#include "levelize/levelize_pool_rules.h"
#include "numeric/missing_value.h"

namespace {

constexpr std::int32_t kWorkerCatalog = 174;
constexpr std::int32_t kFailedSeverity = 1012;
constexpr std::int64_t kMemoryUnits = std::int64_t{1} << 22;  // 1 GiB in 256-byte units

std::atomic<std::int32_t> g_chunk_rows{0};
std::atomic<std::int32_t> g_fault_countdown{0};

struct CapturedValue {
  bool present = false;
  bool is_text = false;
  double number = 0;
  std::string key;   // formatted value, display width bytes
  std::string text;  // stored character value
};

struct CapturedRow {
  std::int64_t sequence = 0;
  std::int64_t weight = 1;
  std::vector<CapturedValue> values;  // one per CLASS variable
};

struct WorkerLevel {
  std::int64_t frequency = 0;
  std::int64_t first_seen = 0;
  bool is_text = false;
  double number = 0;
  std::string text;
};

using WorkerTree = std::map<std::string, WorkerLevel>;

struct LevelWorker {
  std::vector<CapturedRow> chunk;
  std::vector<WorkerTree> trees;
  bool busy = false;
  bool failed = false;
  bool stop = false;
  std::thread thread;
};

struct Crew {
  std::mutex mutex;
  std::condition_variable work_ready;   // a worker has a chunk or must stop
  std::condition_variable worker_idle;  // some worker became idle or failed
  std::vector<std::unique_ptr<LevelWorker>> workers;
};

// The serial rule for a level seen again: a smaller (or missing) number, or smaller bytes.
void keep_smaller_raw(WorkerLevel& level, const CapturedValue& v) {
  if (!v.is_text) {
    if (is_missing(v.number) || (!is_missing(level.number) && v.number < level.number))
      level.number = v.number;
  } else if (!v.text.empty() && (level.text.empty() || v.text < level.text)) {
    level.text = v.text;
  }
}

void enter_chunk(LevelWorker& w) {
  for (const CapturedRow& row : w.chunk) {
    for (std::size_t k = 0; k < row.values.size(); ++k) {
      const CapturedValue& v = row.values[k];
      if (!v.present) continue;
      auto it = w.trees[k].find(v.key);
      if (it == w.trees[k].end()) {
        if (g_fault_countdown.load() > 0 && g_fault_countdown.fetch_sub(1) == 1) throw std::bad_alloc();
        WorkerLevel level;
        level.frequency = row.weight;
        level.first_seen = row.sequence;
        level.is_text = v.is_text;
        level.number = v.number;
        level.text = v.text;
        w.trees[k].emplace(v.key, std::move(level));
      } else {
        keep_smaller_raw(it->second, v);
        it->second.frequency += row.weight;
      }
    }
  }
}

void run_worker(Crew* crew, LevelWorker* w) {
  std::unique_lock<std::mutex> lock(crew->mutex);
  for (;;) {
    crew->work_ready.wait(lock, [w] { return w->busy || w->stop; });
    if (!w->busy) return;
    lock.unlock();
    bool ok = true;
    try {
      enter_chunk(*w);
    } catch (...) {
      ok = false;
    }
    lock.lock();
    w->chunk.clear();
    w->busy = false;
    w->failed = !ok;
    crew->worker_idle.notify_all();
    if (!ok) return;
  }
}

void stop_crew(Crew& crew) {
  {
    std::lock_guard<std::mutex> lock(crew.mutex);
    for (auto& w : crew.workers) w->stop = true;
  }
  crew.work_ready.notify_all();
  for (auto& w : crew.workers)
    if (w->thread.joinable()) w->thread.join();
}

bool any_failed(const Crew& crew) {
  for (const auto& w : crew.workers)
    if (w->failed) return true;
  return false;
}

// Gives the chunk to the first idle worker, sleeping while all are busy. false on failure.
bool hand_out(Crew& crew, std::vector<CapturedRow>& chunk) {
  std::unique_lock<std::mutex> lock(crew.mutex);
  LevelWorker* idle = nullptr;
  crew.worker_idle.wait(lock, [&] {
    if (any_failed(crew)) return true;
    for (auto& w : crew.workers)
      if (!w->busy) {
        idle = w.get();
        return true;
      }
    return false;
  });
  if (any_failed(crew)) return false;
  idle->chunk.swap(chunk);
  idle->busy = true;
  chunk.clear();
  crew.work_ready.notify_all();
  return true;
}

bool wait_all_idle(Crew& crew) {
  std::unique_lock<std::mutex> lock(crew.mutex);
  crew.worker_idle.wait(lock, [&] {
    if (any_failed(crew)) return true;
    return std::none_of(crew.workers.begin(), crew.workers.end(),
                        [](const auto& w) { return w->busy; });
  });
  return !any_failed(crew);
}

// Fetches and tests the current row like the serial entry; false when it is not used.
bool capture_row(LevelReader& r, std::int64_t sequence, CapturedRow& row) {
  LevelizationContext& c = *r.owner;
  DesignDescription& d = *c.design;
  void* buffers[4] = {r.continuous_values, r.formatted_buffers, r.numeric_raw, r.character_raw};
  c.fetch_closure.routine(&c, "zcub", buffers);
  if (d.frequency != nullptr) {
    void* f[1] = {&d.frequency_value};
    c.fetch_closure.routine(&c, "f", f);
  }
  const bool keep_incomplete = (d.flags2 & kDesignKeepIncompleteRows) != 0;
  if (!keep_incomplete && !row_complete(r, d)) return false;
  row.sequence = sequence;
  row.weight = frequency_weight(d);
  row.values.assign(static_cast<std::size_t>(d.class_count), CapturedValue{});
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    ClassVariable& v = d.classes[k];
    if (v.descriptor == nullptr || !r.collect_flags[k]) continue;
    const bool tested = (keep_incomplete && !v.missing_level) || v.missing_skip;
    if (tested && value_missing(r, v, k)) continue;
    CapturedValue& value = row.values[static_cast<std::size_t>(k)];
    value.present = true;
    value.key.assign(r.formatted_buffers[k], static_cast<std::size_t>(v.display_width));
    const StoredText* text;
    raw_of(r, d, k, &value.number, &text);
    if (text != nullptr) {
      value.is_text = true;
      value.text.assign(text->buffer, static_cast<std::size_t>(text->length));
    }
  }
  for (std::int32_t i = 0; i < d.continuous_count; ++i) {
    const double x = r.continuous_values[i];
    if (is_missing(x)) continue;
    if (is_missing(r.minima[i]) || x < r.minima[i]) r.minima[i] = x;
    if (is_missing(r.maxima[i]) || x > r.maxima[i]) r.maxima[i] = x;
  }
  return true;
}

// Offers every worker's levels, worker by worker in key order, to the reader's trees; a
// level keeps the raw value of the first worker that has it, the summed frequency and
// the earliest row; first-seen keys are then renumbered 0, 1, ... as the serial pass does.
void merge_levels(LevelReader& r, Crew& crew) {
  DesignDescription& d = *r.owner->design;
  for (std::int32_t k = 0; k < d.class_count; ++k) {
    const ClassVariable& v = d.classes[k];
    r.level_counts[k] = 0;
    std::vector<LevelNode*> nodes;
    for (auto& w : crew.workers) {
      for (auto& [key, level] : w->trees[static_cast<std::size_t>(k)]) {
        auto* node = static_cast<LevelNode*>(r.nodes.take(r.node_size));
        std::memcpy(node->key, key.data(), static_cast<std::size_t>(v.display_width));
        auto* found = static_cast<LevelNode*>(host_tree_insert(&r.level_trees[k], node, v.display_width, 0));
        if (found == node) {
          if (level.is_text) {
            node->raw_length = static_cast<std::int32_t>(level.text.size());
            node->raw.text = nullptr;
            if (!level.text.empty()) {
              node->raw.text = static_cast<char*>(r.nodes.take(node->raw_length));
              std::memcpy(node->raw.text, level.text.data(), level.text.size());
            }
          } else {
            node->raw.number = level.number;
            node->raw_length = 0;
          }
          node->frequency = level.frequency;
          node->first_seen = level.first_seen;
          nodes.push_back(node);
        } else if (found != nullptr) {
          found->frequency += level.frequency;
          found->first_seen = std::min(found->first_seen, level.first_seen);
        }
      }
      w->trees[static_cast<std::size_t>(k)].clear();
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const LevelNode* a, const LevelNode* b) { return a->first_seen < b->first_seen; });
    for (LevelNode* node : nodes) node->first_seen = r.level_counts[k]++;
  }
}

void report_failure(DesignDescription& d, std::int32_t workers) {
  host_issue_message(kWorkerCatalog, kStoppedWorkerMessage);
  host_issue_message(kWorkerCatalog, failure_message_code(kEventFailure), workers);
  d.worst_severity = std::max(d.worst_severity, kFailedSeverity);
}

}  // namespace

void set_level_chunk_rows(std::int32_t rows) { g_chunk_rows.store(rows); }
void set_level_worker_fault(std::int32_t nth_entry) { g_fault_countdown.store(nth_entry); }

bool levelize_rows_threaded(LevelReader* reader, std::int32_t workers) {
  LevelReader& r = *reader;
  LevelizationContext& c = *r.owner;
  DesignDescription& d = *c.design;
  if (workers < 1 || d.class_count < 1) return false;
  Crew crew;
  try {
    for (std::int32_t i = 0; i < workers; ++i) {
      auto w = std::make_unique<LevelWorker>();
      w->trees.resize(static_cast<std::size_t>(d.class_count));
      crew.workers.push_back(std::move(w));
    }
    for (auto& w : crew.workers) w->thread = std::thread(run_worker, &crew, w.get());
  } catch (...) {
    stop_crew(crew);
    return false;  // set-up failures fall back to the serial pass silently
  }
  std::int32_t capacity = g_chunk_rows.load();
  if (capacity <= 0) {
    const std::int32_t record = 8 * (1 + d.class_count);
    capacity = rows_per_chunk({0, kMemoryUnits, workers, record, d.class_count, false, true, 0});
  }
  reader->formatted_wanted = 1;
  c.formatted_wanted = 1;
  std::vector<CapturedRow> chunk;
  chunk.reserve(static_cast<std::size_t>(capacity));
  std::int64_t sequence = 0;
  bool ok = true;
  c.begin_closure.routine(&c);
  while (ok && c.next_row_closure.routine(&c) != 0) {
    CapturedRow row;
    if (capture_row(r, ++sequence, row)) chunk.push_back(std::move(row));
    if (static_cast<std::int32_t>(chunk.size()) >= capacity) ok = hand_out(crew, chunk);
  }
  if (ok) ok = hand_out(crew, chunk) && wait_all_idle(crew);
  c.formatted_wanted = 0;
  stop_crew(crew);
  if (!ok) {
    report_failure(d, workers);
    c.threaded = 0;  // the later passes of this context run serially
    return false;
  }
  merge_levels(r, crew);
  return true;
}
