// The REPEATED records held in memory for a BY group, and the chunked passes over them (see
// repeated_record_store.h).
#include "mme/repeated_record_store.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>

#include "host/message_names.h"
#include "host/step_codes.h"
#include "levelize/thread_options.h"
#include "mme/cov_parameter_layout.h"
#include "mme/equation_records.h"
#include "mme/response_shift.h"
#include "mme/spill_record.h"
#include "numeric/packed_index.h"
#include "numeric/thread_pool.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {
// A chunk count is subjects / 256 rounded down and held between 1 and 64, so 1000 subjects make 3
// chunks starting at 0, 333 and 666, and from 16384 subjects on the chunks grow instead of
// multiplying.
constexpr std::int32_t kSubjectsPerChunk = 256;
constexpr std::int32_t kMostChunks = 64;
constexpr double kCompleteSumsBudget = 64.0 * 1024.0 * 1024.0;

// The records of the BY group and what identifies the file they came from.
struct HeldRecords {
  RepeatedRecords records;
  std::unique_ptr<CompleteSubjects> complete;  // formed at the first call, when they fit
  // Set before the sums are sized, so a group whose sums do not fit is not sized again at each
  // call.
  bool complete_tried = false;
  // From here down, the key held_records compares; a difference in one field means the records are
  // read again.
  void* file = nullptr;
  std::uint64_t generation = 0;
  std::int64_t record_count = 0;
  std::int32_t subjects = 0;
};

// At most one set is held. Replacing or resetting it also frees its CompleteSubjects, so pointers
// handed out earlier die with it.
std::unique_ptr<HeldRecords> g_held;
double g_budget = kRepeatedRecordBudget;

// One chunk handed to a pool thread.
struct ChunkItem {
  PoolItemOutcome outcome;
  const SubjectChunkPass* pass;
  const RepeatedRecords* records;
  std::int32_t chunk;
  std::int32_t slot;
};

// The item carries its own outcome, which finish_pool_batch receives on the step's thread once the
// wave has run.
void run_chunk_item(void*, void* item) {
  auto* w = static_cast<ChunkItem*>(item);
  run_pool_item(&w->outcome, [w] { w->pass->run(w->chunk, w->slot, *w->records); });
}


// Expects run to have been called once for chunk k. Each refusal by take causes one more run in
// the same slot, so the caller must supply what was lacking before returning false, or the loop
// does not end.
void take_chunk(const SubjectChunkPass& pass, std::int32_t k, std::int32_t slot, const RepeatedRecords& records) {
  while (!pass.take(k, slot)) pass.run(k, slot, records);
}

// The records of the group in memory, read now when they are not held yet and fit; null when
// they do not fit.
const RepeatedRecords* held_records(GroupWork& work, std::int32_t subjects) {
  void* file = work.spill_files != nullptr ? work.spill_files->usable_file : nullptr;
  // A null file cannot match, because records are stored only for a non-null one.
  if (g_held != nullptr && g_held->file == file && g_held->generation == spill_file_generation() &&
      g_held->record_count == work.spill_records && g_held->subjects == subjects) {
    return &g_held->records;
  }
  // The old records go before the new ones are read, so two groups are not in memory together.
  g_held.reset();
  const std::int64_t records = work.spill_records;
  // An upper bound that takes every row at its greatest length: with rows of 20 entries a record
  // counts 12 * 20 + 44 = 284 bytes.
  const double bytes = RepeatedRecords::bytes_for(records, records * std::max(work.max_row_length, 0), subjects);
  if (file == nullptr || bytes > g_budget) return nullptr;
  auto held = std::make_unique<HeldRecords>();
  rewind_usable_records(work);
  held->records.read(work, 0, subjects);
  held->file = file;
  held->generation = spill_file_generation();
  held->record_count = records;
  held->subjects = subjects;
  // Stored only after the read has returned, so a partly read set is not taken for a held one.
  g_held = std::move(held);
  return &g_held->records;
}

// Adds the records of subject s in group g (t = n records from `first`, levels in order) to the
// group's sums.
void add_complete_subject(const RepeatedRecords& records, std::int64_t first, std::int32_t n, std::int32_t m,
                          bool weighted, bool shifted, CompleteGroupSums& sums, std::vector<std::uint8_t>& touched,
                          std::vector<double>& f) {
  // Packed entries per pair of levels: for m = 3 there are 6, so pair p starts at 6p in t and at
  // 3p in xy.
  const std::size_t corner = static_cast<std::size_t>(m) * (m + 1) / 2;
  for (std::int32_t u = 0; u < n; ++u) {
    const double w = records.weight(first + u);
    // Root weights go on each row and response, so a product of records u and v carries sqrt(w_u *
    // w_v), and w itself when u = v.
    f[u] = weighted ? std::sqrt(w) : 1.0;
    if (weighted) sums.sum_log_weights += std::log(w);
  }
  for (std::int32_t v = 0; v < n; ++v) {
    const std::int32_t v_entries = records.entries(first + v);
    const std::int32_t* v_columns = records.columns(first + v);
    const double* v_values = records.values(first + v);
    const double yv = f[v] * records.response(first + v, shifted);
    for (std::int32_t u = 0; u <= v; ++u) {
      const std::size_t pair = packed_lower_index(v, u);
      const std::int32_t u_entries = records.entries(first + u);
      const std::int32_t* u_columns = records.columns(first + u);
      const double* u_values = records.values(first + u);
      const double yu = f[u] * records.response(first + u, shifted);
      double* t = sums.t.data() + pair * corner;
      double* xy = sums.xy.data() + pair * static_cast<std::size_t>(m);
      // R^-1 is symmetric, so a pair u < v stands for both (u, v) and (v, u): responses 2 and 3
      // add 12, not 6.
      sums.yy[pair] += (u == v ? 1.0 : 2.0) * yu * yv;
      for (std::int32_t l = 0; l < u_entries; ++l) {
        const std::int32_t a = u_columns[l];
        const double xa = f[u] * u_values[l];
        xy[a] += xa * yv;
        for (std::int32_t k = 0; k < v_entries; ++k) {
          const std::int32_t b = v_columns[k];
          // A row paired with itself meets each two columns twice. Columns 1 and 4 keep (1,1),
          // (1,4) and (4,4), and (4,1) is skipped.
          if (u == v && b < a) continue;
          const double term = xa * f[v] * v_values[k];
          const std::size_t at = packed_lower_index(std::max(a, b), std::min(a, b));
          // For u < v an off-diagonal entry gets its two products from two separate steps of the
          // loops, but a diagonal entry is met once and is doubled here. Rows (1, 2) and (3, 4)
          // give 1*4 + 2*3 = 10 at (1,0) and 2*1*3 = 6 at (0,0).
          t[at] += (u != v && a == b) ? 2.0 * term : term;
          touched[at] = 1;
        }
      }
      // The loop above added x_u y_v. Only u < v needs the mirrored x_v y_u; for u = v it would
      // count the same product twice.
      if (u == v) continue;
      for (std::int32_t k = 0; k < v_entries; ++k) xy[v_columns[k]] += f[v] * v_values[k] * yu;
    }
  }
}

}  // namespace

bool repeated_response_shifted(const GroupWork& work) {
  return work.p > 0 && work.shift_columns > 0 && work.shift_coefficients != nullptr && work.shift_column != nullptr;
}

std::int32_t pass_threads() {
  std::uint8_t threads_on = 0;
  std::int32_t cpu_count = 0;
  get_thread_options(&threads_on, &cpu_count);
  if (threads_on == 0 || cpu_count < 2) return 1;
  return std::min(cpu_count, usable_processors());
}

const CompleteSubjects* complete_subjects(const StepOptions& options, GroupWork& work, std::int32_t corner_order) {
  const RepeatedLayout& rep = work.cov_layout->repeated;
  if (held_records(work, rep.subject_count) == nullptr) return nullptr;
  // One attempt per held group: a later call with another corner order gets null, not newly formed
  // sums.
  if (g_held->complete_tried) {
    return g_held->complete != nullptr && g_held->complete->corner_order == corner_order ? g_held->complete.get() : nullptr;
  }
  g_held->complete_tried = true;
  const std::int32_t n = rep.block_order;
  const std::int32_t groups = rep.group_count;
  const std::int32_t m = corner_order;
  // Sized in double, so large orders cannot overflow an integer before the budget test.
  const double pairs = 0.5 * n * (n + 1.0);
  const double corner = 0.5 * m * (m + 1.0);
  // Eight bytes for each value of t, xy and yy. With n = 10 and m = 500 one group takes 8 * 55 *
  // 125751, about 55 million bytes, and fits; two groups do not.
  if (m <= 0 || 8.0 * groups * pairs * (corner + m + 1.0) > kCompleteSumsBudget) return nullptr;
  const RepeatedRecords& records = g_held->records;
  auto out = std::make_unique<CompleteSubjects>();
  out->corner_order = m;
  out->shifted = repeated_response_shifted(work);
  out->touched.assign(static_cast<std::size_t>(corner), 0);
  out->groups.resize(static_cast<std::size_t>(groups));
  for (CompleteGroupSums& sums : out->groups) {
    sums.t.assign(static_cast<std::size_t>(pairs * corner), 0.0);
    sums.xy.assign(static_cast<std::size_t>(pairs) * m, 0.0);
    sums.yy.assign(static_cast<std::size_t>(pairs), 0.0);
  }
  out->flags_.assign(static_cast<std::size_t>(rep.subject_count) * groups, 0);
  const std::int32_t* counts = work.repeated_record_counts;
  const bool weighted = options.weight_given != 0;
  std::vector<double> f(static_cast<std::size_t>(n));
  for (std::int32_t s = 0; s < rep.subject_count; ++s) {
    std::int64_t first = records.subject_begin(s);
    for (std::int32_t g = 0; g < groups; ++g) {
      const std::int32_t t = std::max(counts[static_cast<std::size_t>(s) * groups + g], 0);
      // A whole subject has exactly n records with level j at position j, and every column inside
      // the corner. With n = 3, levels 0, 2 or 1, 0, 2 fail, and a single column at m or beyond
      // leaves out the subject's entire group.
      bool whole = t == n;
      for (std::int32_t j = 0; whole && j < t; ++j) {
        whole = records.level(first + j) == j;
        const std::int32_t* columns = records.columns(first + j);
        for (std::int32_t e = 0; whole && e < records.entries(first + j); ++e) whole = columns[e] >= 0 && columns[e] < m;
      }
      if (whole) {
        add_complete_subject(records, first, n, m, weighted, out->shifted, out->groups[g], out->touched, f);
        ++out->groups[g].subjects;
        // The flag must agree with the sums: counted() is how a pass can tell that this block is
        // already in them.
        out->flags_[static_cast<std::size_t>(s) * groups + g] = 1;
      }
      // Advances for groups left out as well, since the records of the next group follow directly.
      first += t;
    }
  }
  g_held->complete = std::move(out);
  return g_held->complete.get();
}

// An entry is a 4-byte column and an 8-byte value; the 44 bytes per record cover its entry start,
// response, shift, weight and level.
double RepeatedRecords::bytes_for(std::int64_t records, std::int64_t entries, std::int32_t subjects) {
  return 12.0 * static_cast<double>(entries) + 44.0 * static_cast<double>(records) + 8.0 * (subjects + 1.0);
}

// Replaces what was held. The file must stand at the first record of subject `first`; calls for
// adjoining ranges can follow each other without a rewind.
void RepeatedRecords::read(GroupWork& work, std::int32_t first, std::int32_t end) {
  const RepeatedLayout& rep = work.cov_layout->repeated;
  const std::int32_t n = rep.block_order;
  const std::int32_t groups = rep.group_count;
  const std::int32_t* counts = work.repeated_record_counts;
  first_subject_ = first;
  subject_starts_.clear();
  // The leading 0 lets entries(r) be a difference for the first record too: rows of 3 and 2
  // entries give 0, 3, 5.
  entry_starts_.assign(1, 0);
  columns_.clear();
  values_.clear();
  responses_.clear();
  shifts_.clear();
  weights_.clear();
  levels_.clear();
  std::int64_t total = 0;
  for (std::int64_t k = static_cast<std::int64_t>(first) * groups; k < static_cast<std::int64_t>(end) * groups; ++k) {
    total += std::max(counts[k], 0);
  }
  subject_starts_.reserve(static_cast<std::size_t>(end - first) + 1);
  entry_starts_.reserve(static_cast<std::size_t>(total) + 1);
  responses_.reserve(static_cast<std::size_t>(total));
  shifts_.reserve(static_cast<std::size_t>(total));
  weights_.reserve(static_cast<std::size_t>(total));
  levels_.reserve(static_cast<std::size_t>(total));

  EquationRecord record = make_equation_record(work);
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(n));
  for (std::int32_t s = first; s < end; ++s) {
    subject_starts_.push_back(static_cast<std::int64_t>(levels_.size()));
    for (std::int32_t g = 0; g < groups; ++g) {
      const std::int32_t t = counts[static_cast<std::size_t>(s) * groups + g];
      if (t <= 0) continue;
      if (t > n) end_step_on_message(msg::kTooManyRepeatedRecords);
      std::fill(seen.begin(), seen.end(), 0);
      for (std::int32_t j = 0; j < t; ++j) {
        read_usable_record(work, &record);
        const std::int32_t v = record.repeated_level();
        // The range test comes first because it guards the index into `seen`.
        if (v < 0 || v >= n || seen[v]) end_step_on_message(msg::kTooManyRepeatedRecords);
        seen[v] = 1;
        columns_.insert(columns_.end(), record.columns.begin(), record.columns.begin() + record.entries);
        values_.insert(values_.end(), record.values.begin(), record.values.begin() + record.entries);
        entry_starts_.push_back(static_cast<std::int64_t>(columns_.size()));
        responses_.push_back(record.response());
        // The shift is kept beside the response, not subtracted, so a pass can ask for either
        // form.
        shifts_.push_back(record_shift(work, record.columns.data(), record.values.data(), record.entries));
        weights_.push_back(record.weight());
        levels_.push_back(v);
      }
    }
  }
  // Closing bound, so that subject_begin(end) is valid.
  subject_starts_.push_back(static_cast<std::int64_t>(levels_.size()));
  columns_.shrink_to_fit();
  values_.shrink_to_fit();
}

SubjectChunks subject_chunks(std::int32_t subjects) {
  SubjectChunks chunks;
  chunks.subjects = std::max(subjects, 0);
  chunks.count = std::clamp(chunks.subjects / kSubjectsPerChunk, 1, kMostChunks);
  return chunks;
}

void run_subject_chunks(GroupWork& work, const SubjectChunks& chunks, const SubjectChunkPass& pass) {
  // The subject count is part of the key: a pass with a different count would replace the held
  // records and drop the complete sums.
  const RepeatedRecords* held = held_records(work, chunks.subjects);
  if (held == nullptr) {
    // Chunk by chunk from the file, on the step's thread.
    pass.prepare(1);
    // One rewind serves all chunks, since each begins where the one before it stopped reading.
    rewind_usable_records(work);
    RepeatedRecords records;
    for (std::int32_t k = 0; k < chunks.count; ++k) {
      records.read(work, chunks.first(k), chunks.first(k + 1));
      pass.run(k, 0, records);
      take_chunk(pass, k, 0, records);
    }
    return;
  }
  const bool light = pass.records_visited >= 0 && pass.records_visited < kThreadedRecords;
  const std::int32_t slots = light ? 1 : std::min(pass_threads(), chunks.count);
  pass.prepare(slots);
  ThreadPool pool{};
  // If the pool cannot be started, the pass still runs here in slot 0, with the same chunks in the
  // same order.
  if (slots <= 1 || zpudi(&pool, slots, 0, run_chunk_item) != 0) {
    destroy_thread_pool(&pool);
    for (std::int32_t k = 0; k < chunks.count; ++k) {
      pass.run(k, 0, *held);
      take_chunk(pass, k, 0, *held);
    }
    return;
  }
  // Releases the pool also when the step ends inside a pass.
  struct OpenPool {
    ThreadPool* pool;
    ~OpenPool() { destroy_thread_pool(pool); }
  } open{&pool};
  // Sized once, because the pool holds pointers to the items.
  std::vector<ChunkItem> items(static_cast<std::size_t>(slots));
  // Ten chunks on four slots run as waves of 4, 4 and 2. A slot is reused in the next wave, so its
  // result must be taken before that wave is queued.
  for (std::int32_t wave = 0; wave < chunks.count; wave += slots) {
    const std::int32_t count = std::min(slots, chunks.count - wave);
    for (std::int32_t i = 0; i < count; ++i) {
      items[i] = ChunkItem{{}, &pass, held, wave + i, i};
      enqueue_pool_work(&pool, &items[i]);
    }
    finish_pool_batch(zpudlwt(&pool), items.data(), count, "a pass over the REPEATED subjects failed on a thread");
    // Taken in chunk order, whichever thread finished first; floating-point sums depend on the
    // order of addition.
    for (std::int32_t i = 0; i < count; ++i) take_chunk(pass, wave + i, i, *held);
  }
}

void release_repeated_records() { g_held.reset(); }

void set_repeated_record_budget_for_tests(double bytes) {
  // The held records are dropped too, so that the next pass decides again under the new budget.
  g_budget = bytes < 0 ? kRepeatedRecordBudget : bytes;
  g_held.reset();
}
