// Pass threads making the data pass's records (see threaded_data_pass.h). A pass thread makes
// a row exactly as the step's thread would: the row's values come from the host's block read
// instead of the current record and its levels from the row store, and go into a row fetch of
// the thread's own, which levelize_row then reuses for every design as it does on the step's
// thread. The rows of a model that reads anything else (constructed or LAG effects, running
// subject numbers, REPEATED, extra test variables, a CLASS response) stay on the step's thread.
#include "mme/threaded_data_pass.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "levelize/row_access.h"
#include "levelize/row_level_store.h"
#include "levelize/thread_options.h"
#include "mme/data_pass.h"
#include "mme/random_entries.h"
#include "mme/repeated_record_store.h"
#include "mme/subject_keys.h"
#include "numeric/thread_pool.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/dataset.h"
#include "qor/abi/missing_value.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Rows of a range: a few hundred kB of records a range, two ranges a thread in each of the
// two batches.
constexpr std::int32_t kRangeRows = 4096;
// Groups with fewer rows stay on the step's thread: starting the threads costs more.
constexpr std::int64_t kLeastRows = 100000;
// With the test option: ranges this small, so that a few rows make many ranges and batches.
constexpr std::int32_t kTestRangeRows = 3;
// The trial that keeps the threads only where they make the pass faster: the step's thread
// makes rows alone (after some that start the utility files), then takes rows from the
// threads; the wall time per row of the step's loop is measured over windows of each, and the
// medians compared, so that a window where the machine took the thread away counts little.
// Rows that cost little to make gain nothing on the threads: the step's thread spends about as
// long taking them as making them, and waits for each batch besides.
constexpr std::int64_t kWarmRows = 8192;
constexpr std::int64_t kAloneWindowRows = 8192;
constexpr int kTrialWindows = 4;  // of each kind; a window of the threads is one batch, after the first
// The threads are kept where a row taken from them costs at most this share of one made alone.
constexpr double kLeastGain = 0.85;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A design copy with row states of its own (the tables stay shared and read-only).
struct DesignCopy {
  DesignDescription design{};
  std::vector<EffectRowState> states;
  DesignDescription* of(const DesignDescription* source) {
    if (source == nullptr) return nullptr;
    design = *source;
    states.assign(source->row_states, source->row_states + source->effect_count);
    design.row_states = states.data();
    return &design;
  }
};

bool plain_design(const DesignDescription* d, const DesignDescription& fixed) {
  if (d == nullptr) return true;
  if (d->piece_count > 0 || d->lag_indexing || d->classes != fixed.classes || d->class_count != fixed.class_count ||
      d->continuous != fixed.continuous || d->continuous_count != fixed.continuous_count) {
    return false;
  }
  return true;
}

// Whether every row of the group can be made on a pass thread.
bool rows_fit_threads(const StepOptions& o, const GroupWork& work, const LevelizationContext& c) {
  const DesignDescription* fixed = work.designs.fixed;
  if (fixed == nullptr || c.data_access == nullptr || c.data_access->data_set == nullptr) return false;
  const auto* reader = static_cast<const DataSetReaderHeader*>(c.data_access->data_set);
  if ((reader->flags & kReaderHostDriven) == 0 || c.begin_closure.routine != &begin_pass ||
      c.next_row_closure.routine != &read_next_row || c.fetch_closure.routine != &fetch_row_fields) {
    return false;
  }
  if (c.row_level_store == nullptr || c.formatted_wanted != 0 || c.extra_a != nullptr || c.extra_b != nullptr ||
      c.extra_c != nullptr) {
    return false;
  }
  if (o.repeated_statement != nullptr || work.cov_layout == nullptr) return false;
  const DesignDescription* designs[] = {fixed, work.designs.random, work.designs.subject, work.designs.group};
  for (const DesignDescription* d : designs) {
    if (!plain_design(d, *fixed)) return false;
  }
  for (std::int32_t k = 0; k < fixed->class_count; ++k) {
    if (fixed->classes[k].descriptor == nullptr) return false;
  }
  for (std::int32_t i = 0; i < fixed->continuous_count; ++i) {
    if (fixed->continuous[i].descriptor == nullptr) return false;
  }
  for (std::int32_t r = 0; r < c.response_count; ++r) {
    if (c.responses[r].descriptor == nullptr) return false;
    if (c.response_level_slots != nullptr && c.response_level_slots[r] != nullptr) return false;
  }
  if (c.weights != nullptr && c.weights->descriptor == nullptr) return false;
  for (std::int32_t i = 0; i < o.random_statement_count; ++i) {
    const RandomStatement& r = o.random_statements[i];
    if (has_continuous_variables(r.subject_effect) || has_continuous_variables(r.group_effect)) return false;
  }
  return true;
}

}  // namespace

// A range of rows and what a pass thread made of them.
struct RangeItem {
  PoolItemOutcome outcome{};
  ThreadedPassRows::Impl* owner = nullptr;
  std::int64_t first = 0;
  std::int32_t count = 0;
  std::vector<unsigned char> records;
  std::vector<std::int32_t> status, entries, fixed_entries;
  std::vector<std::int64_t> start;  // each row's first entry in indexes/values; count + 1
  std::vector<std::int32_t> indexes;
  std::vector<double> values;
  std::vector<double> responses;  // response_slots per row
  std::vector<double> weights;
  std::vector<double> continuous;  // the context's continuous values after the row, as the SIMPLE sums read them
  std::vector<std::uint8_t> left;  // 1: the step's thread makes the row
  UnusedCounts unused;
};

struct ThreadedPassRows::Impl {
  const StepOptions* options = nullptr;
  GroupWork* work = nullptr;
  LevelizationContext* context = nullptr;
  bool all_file = false;
  std::int64_t rows = 0;  // of the group
  std::int32_t range_rows = kRangeRows;
  std::int32_t threads = 0;
  std::int32_t response_slots = 1;
  std::int32_t continuous_count = 0;
  std::int32_t width = 0;  // entries a row can hold, with its trailer
  // The block-read view and where each value lies in its records.
  void* view = nullptr;
  std::int32_t record_size = 0;
  std::vector<std::int32_t> continuous_at, response_at;
  std::int32_t weight_at = -1;
  ThreadPool pool{};
  bool pool_open = false;
  std::vector<RangeItem> banks[2];
  std::int64_t next_first = 0;  // first row not yet handed out
  int taking = -1;              // the bank the step's thread takes rows from
  int making = -1;              // the bank the threads are making, -1 none
  std::int64_t position = 0;    // the next row to take
  std::int64_t bank_first = 0, bank_end = 0;
  UnusedCounts unused;
  // The trial: its windows' bounds (rows; the alone windows', then the threads'), the rows at
  // which the threads start and the trial ends, and the seconds per row of each window.
  bool trial = false;
  std::vector<std::int64_t> marks;
  std::size_t next_mark = 0;
  std::int64_t threads_from = 0;
  double mark_time = 0.0;
  std::vector<double> alone_per_row, taken_per_row;
  bool stopped = false;  // no range is handed out any more: the step's thread makes the rest

  ~Impl() {
    if (making >= 0) zpudlwt(&pool);
    if (pool_open) destroy_thread_pool(&pool);
    if (view != nullptr) host_free_record_view(view);
  }

  bool make_view();
  // At the trial's bounds: its clocks, the threads' start, and whether they go on.
  void time_trial();
  bool stop_test = false;  // the test option that stops the threads after their trial
  void hand_out(int bank);
  void wait_for(int bank);
  void make_range(RangeItem& item) const;
};

namespace {

void run_range(void*, void* argument) {
  auto* item = static_cast<RangeItem*>(argument);
  run_pool_item(&item->outcome, [item] { item->owner->make_range(*item); });
}

double read_double(const unsigned char* p) {
  double x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

}  // namespace

// A record view of the values the rows' fetch reads: the continuous variables, the responses
// and the weight, eight bytes each.
bool ThreadedPassRows::Impl::make_view() {
  const LevelizationContext& c = *context;
  const DesignDescription& d = *work->designs.fixed;
  std::vector<std::uint32_t> numbers;
  auto add = [&](const VariableDescriptor* v) {
    numbers.push_back(v->variable_number);
    return static_cast<std::int32_t>(8 * (numbers.size() - 1));
  };
  for (std::int32_t i = 0; i < d.continuous_count; ++i) continuous_at.push_back(add(d.continuous[i].descriptor));
  for (std::int32_t r = 0; r < c.response_count; ++r) response_at.push_back(add(c.responses[r].descriptor));
  if (c.weights != nullptr) weight_at = add(c.weights->descriptor);
  record_size = static_cast<std::int32_t>(8 * std::max<std::size_t>(numbers.size(), 1));
  if (numbers.empty()) return true;  // nothing to read: every value comes from the store
  for (std::uint32_t n : numbers) {
    if (n == 0) return false;  // a variable the data set does not have
  }
  std::vector<StoredViewField> fields;
  for (std::size_t k = 0; k < numbers.size(); ++k) fields.push_back({numbers[k], static_cast<std::int32_t>(8 * k), 8});
  view = open_stored_block_view(c.data_access->data_set, fields);
  return view != nullptr;
}

void ThreadedPassRows::Impl::hand_out(int bank) {
  making = bank;
  for (RangeItem& item : banks[bank]) {
    item.first = next_first;
    item.count = static_cast<std::int32_t>(std::clamp<std::int64_t>(rows - next_first, 0, range_rows));
    next_first += item.count;
    enqueue_pool_work(&pool, &item);
  }
}

void ThreadedPassRows::Impl::wait_for(int bank) {
  std::vector<RangeItem>& items = banks[bank];
  making = -1;
  finish_pool_batch(zpudlwt(&pool), items.data(), static_cast<int>(items.size()),
                    "making the records of the data pass failed on a thread");
  bank_first = items.front().first;
  bank_end = items.back().first + items.back().count;
}

void ThreadedPassRows::Impl::make_range(RangeItem& item) const {
  const std::int32_t n = item.count;
  item.status.assign(static_cast<std::size_t>(n), 0);
  item.entries.assign(static_cast<std::size_t>(n), 0);
  item.fixed_entries.assign(static_cast<std::size_t>(n), 0);
  item.start.assign(static_cast<std::size_t>(n) + 1, 0);
  // Each row is made where the step's thread takes it from, with room for its trailer after
  // its entries: a row holds at most `width` of them, trailer included.
  item.indexes.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(width));
  item.values.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(width));
  item.responses.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(response_slots), 0.0);
  item.weights.assign(static_cast<std::size_t>(n), 1.0);
  item.continuous.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(continuous_count), 0.0);
  item.left.assign(static_cast<std::size_t>(n), 1);
  item.unused = UnusedCounts{};
  if (n == 0) return;
  item.records.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(record_size));
  // Rows the host does not deliver are left to the step's thread, which reads them itself.
  if (view != nullptr && host_read_view_rows(view, item.first, n, item.records.data(), record_size) != n) return;

  const StepOptions& o = *options;
  const DesignDescription& fixed = *work->designs.fixed;
  LevelizationContext c = *context;
  std::vector<std::int32_t> levels(static_cast<std::size_t>(std::max(fixed.class_count, 1)), 0);
  std::vector<double> continuous(static_cast<std::size_t>(std::max(fixed.continuous_count, 1)), 0.0);
  c.row_levels = levels.data();
  c.row_continuous = continuous.data();
  DesignCopy fixed_copy, random_copy, subject_copy, group_copy;
  DesignDescription* own_fixed = fixed_copy.of(&fixed);
  c.design = own_fixed;
  RandomSide side(o, *work, RowDesigns{&c, random_copy.of(work->designs.random), subject_copy.of(work->designs.subject),
                                    group_copy.of(work->designs.group), nullptr});
  SharedRowFetch fetch(&c);
  double dense[1] = {};  // the dense row of constructed effects, which these models do not have
  SpillRow row;
  const RowLevelStore& store = *context->row_level_store;
  const std::int32_t group = context->data_access->group_number;

  for (std::int32_t i = 0; i < n; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    item.start[at + 1] = item.start[at];
    const std::int32_t* codes = store.row(fixed.classes, fixed.class_count, group, item.first + i);
    if (codes == nullptr) continue;
    bool stored = true;
    for (std::int32_t k = 0; k < fixed.class_count && stored; ++k) stored = codes[k] != RowLevelStore::kLookUp;
    if (!stored) continue;
    // The row's fetch as the step's thread would have made it: levels, raw values, responses
    // and weight, and the flags of levels the row does not have.
    const unsigned char* record = item.records.data() + at * static_cast<std::size_t>(record_size);
    fetch.mark_new_row();
    fetch.valid = true;
    fetch.levels.assign(codes, codes + fixed.class_count);
    fetch.class_flags = unknown_level_flags(c, fixed, codes);
    fetch.continuous.resize(static_cast<std::size_t>(fixed.continuous_count));
    for (std::int32_t k = 0; k < fixed.continuous_count; ++k) {
      fetch.continuous[static_cast<std::size_t>(k)] = read_double(record + continuous_at[static_cast<std::size_t>(k)]);
    }
    fetch.has_responses = true;
    fetch.responses.resize(static_cast<std::size_t>(c.response_count));
    for (std::int32_t r = 0; r < c.response_count; ++r) {
      fetch.responses[static_cast<std::size_t>(r)] = read_double(record + response_at[static_cast<std::size_t>(r)]);
    }
    fetch.has_weight = weight_at >= 0;
    if (weight_at >= 0) {
      const double w = read_double(record + weight_at);
      fetch.weight = is_missing(w) ? missing_value() : w;
    }
    fetch.has_frequency = false;

    const auto from = static_cast<std::size_t>(item.start[at]);
    row.indexes = item.indexes.data() + from;
    row.values = item.values.data() + from;
    double* responses = item.responses.data() + at * static_cast<std::size_t>(response_slots);
    const PassRow made = make_pass_row(o, c, *own_fixed, side, all_file, dense, responses, item.unused, row);
    item.left[at] = 0;
    item.status[at] = row.status;
    item.entries[at] = row.entries;
    item.fixed_entries[at] = row.fixed_entries;
    item.start[at + 1] = item.start[at] + row.entries + 2;
    item.weights[at] = made.weight;
    double* kept = item.continuous.data() + at * static_cast<std::size_t>(continuous_count);
    for (std::int32_t k = 0; k < continuous_count; ++k) kept[k] = c.row_continuous[k];
  }
}

ThreadedPassRows::ThreadedPassRows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ThreadedPassRows::~ThreadedPassRows() = default;

std::unique_ptr<ThreadedPassRows> ThreadedPassRows::start(const StepOptions& options, GroupWork& work, bool all_file) {
  LevelizationContext& c = work.levelization;
  const std::int32_t test = test_thread_option("pass", 4);
  if (test == 0) return nullptr;
  std::uint8_t threads_on = 0;
  std::int32_t cpus = 0;
  if (!get_thread_options(&threads_on, &cpus) || threads_on == 0) return nullptr;
  // The test option runs the threads at any size and at the CPUCOUNT asked for, one included.
  const std::int32_t threads = test > 0 ? std::clamp(cpus, 1, 64) : std::clamp(pass_threads(), 1, 64);
  if (test <= 0 && threads < 2) return nullptr;
  if (!rows_fit_threads(options, work, c)) return nullptr;
  std::int64_t rows = -1;
  if (host_data_set_attribute(c.data_access->data_set, kAttributeGroupObservations, &rows) < 0 || rows <= 0) return nullptr;
  if (test <= 0 && rows < kLeastRows) return nullptr;

  auto impl = std::make_unique<Impl>();
  impl->options = &options;
  impl->work = &work;
  impl->context = &c;
  impl->all_file = all_file;
  impl->rows = rows;
  impl->range_rows = test > 0 ? kTestRangeRows : kRangeRows;
  impl->threads = threads;
  impl->response_slots = c.response_count > 0 ? c.response_count : 1;
  const DesignDescription& d = *work.designs.fixed;
  impl->continuous_count = d.continuous_count;
  // Without constructed effects a row has at most one entry per fixed and random effect.
  const DesignDescription* random = work.designs.random;
  impl->width = d.effect_count + (random != nullptr ? random->effect_count : 0) + 2;
  if (!impl->make_view()) return nullptr;
  if (zpudi(&impl->pool, threads, 0, run_range) != 0) {
    destroy_thread_pool(&impl->pool);
    return nullptr;
  }
  impl->pool_open = true;
  // Two ranges per thread in a batch, so that a slow range holds up less of it.
  for (std::vector<RangeItem>& bank : impl->banks) {
    bank.resize(static_cast<std::size_t>(2 * threads));
    for (RangeItem& item : bank) item.owner = impl.get();
  }
  // The trial, where the group holds it and rows after it; the test option runs a short one
  // that always stops the threads.
  const std::int64_t batch_rows = static_cast<std::int64_t>(2 * threads) * impl->range_rows;
  const bool stop_test = test > 0 && test_thread_option("passstop", 8) > 0;
  const std::int64_t warm = stop_test ? impl->range_rows : kWarmRows;
  const std::int64_t window = stop_test ? impl->range_rows : kAloneWindowRows;
  const std::int64_t threads_from = warm + kTrialWindows * window;
  // The threads' first batch is not timed: it also starts them.
  const std::int64_t trial_end = threads_from + (1 + kTrialWindows) * batch_rows;
  if (stop_test || (test <= 0 && trial_end + batch_rows <= rows)) {
    impl->trial = true;
    impl->stop_test = stop_test;
    impl->threads_from = threads_from;
    for (int k = 0; k <= kTrialWindows; ++k) impl->marks.push_back(warm + k * window);
    for (int k = 1; k <= 1 + kTrialWindows; ++k) impl->marks.push_back(threads_from + k * batch_rows);
    impl->next_first = threads_from;
  } else {
    impl->hand_out(0);
  }
  return std::unique_ptr<ThreadedPassRows>(new ThreadedPassRows(std::move(impl)));
}

void ThreadedPassRows::Impl::time_trial() {
  if (position == threads_from) hand_out(0);
  if (position != marks[next_mark]) return;
  const double now = host_time_seconds();
  if (next_mark > 0 && marks[next_mark - 1] != threads_from) {
    const double per_row = (now - mark_time) / static_cast<double>(position - marks[next_mark - 1]);
    (position <= threads_from ? alone_per_row : taken_per_row).push_back(per_row);
  }
  mark_time = now;
  if (++next_mark < marks.size()) return;
  trial = false;
  stopped = stop_test || !(median(taken_per_row) <= kLeastGain * median(alone_per_row));
}

bool ThreadedPassRows::next(SpillRow& row, double* responses, PassRow* made) {
  Impl& m = *impl_;
  if (m.trial) m.time_trial();
  if (m.position >= m.bank_end) {
    if (m.making < 0) {
      ++m.position;
      return false;  // past the rows handed out
    }
    const int bank = m.making;
    m.wait_for(bank);
    m.taking = bank;
    for (const RangeItem& item : m.banks[bank]) {
      m.unused.add(item.unused);
    }
    if (m.next_first < m.rows && !m.stopped) m.hand_out(1 - bank);
    if (m.position >= m.bank_end) {
      ++m.position;
      return false;
    }
  }
  std::vector<RangeItem>& items = m.banks[m.taking];
  const std::int64_t offset = m.position - m.bank_first;
  RangeItem& item = items[static_cast<std::size_t>(offset / m.range_rows)];
  const std::size_t at = static_cast<std::size_t>(m.position - item.first);
  ++m.position;
  if (item.left[at] != 0) return false;
  // The row is handed over where the thread made it, with room for its trailer.
  row.status = item.status[at];
  row.entries = item.entries[at];
  row.fixed_entries = item.fixed_entries[at];
  const auto from = static_cast<std::size_t>(item.start[at]);
  row.indexes = item.indexes.data() + from;
  row.values = item.values.data() + from;
  const double* taken = item.responses.data() + at * static_cast<std::size_t>(m.response_slots);
  for (std::int32_t r = 0; r < m.response_slots; ++r) responses[r] = taken[r];
  const double* kept = item.continuous.data() + at * static_cast<std::size_t>(m.continuous_count);
  for (std::int32_t k = 0; k < m.continuous_count; ++k) m.context->row_continuous[k] = kept[k];
  made->weight = item.weights[at];
  made->repeated_level = -1;
  made->repeated_group = 0;
  return true;
}

void ThreadedPassRows::add_counters(UnusedCounts& unused) const { unused.add(impl_->unused); }
