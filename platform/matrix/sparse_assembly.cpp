// Element-by-element assembly (a hash while small, then a sorted run and a log merged in
// batches), and the row storage that fixes the structure.
#include "sparse_assembly.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace qor::matrix {
namespace {

// Sums terms by row and column into one value per position and lays them out as sorted rows. Terms
// go to an open-addressing hash until it reaches its largest count; start_log then turns it into a
// run sorted by key, and merge_log folds logged terms into that run. Size, lookups and changes to
// all values merge first so that they cover the logged terms. finish writes the rows and empties
// the object; load goes the other way, straight to a run.
uint64_t hash_key(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  return k;
}

}  // namespace

void SparseAssembly::clear() {
  keys_ = {};
  vals_ = {};
  count_ = 0;
  mask_ = 0;
  logging_ = false;
  run_ = {};
  log_ = {};
  spare_ = {};
  next_merge_ = 0;
}

void SparseAssembly::grow() {
  std::vector<uint64_t> old_keys = std::move(keys_);
  std::vector<double> old_vals = std::move(vals_);
  // The capacity starts at 1024 and doubles, so it stays a power of two and mask_ can stand in for
  // a modulo.
  size_t cap = old_keys.empty() ? 1024 : old_keys.size() * 2;
  keys_.assign(cap, 0);
  vals_.assign(cap, 0.0);
  mask_ = cap - 1;
  for (size_t s = 0; s < old_keys.size(); ++s) {
    if (old_keys[s] == 0) continue;
    // A slot depends on the mask, so each key is placed anew; old keys are distinct, so a free
    // slot is all the probe looks for.
    uint64_t h = hash_key(old_keys[s]) & mask_;
    while (keys_[h] != 0) h = (h + 1) & mask_;
    keys_[h] = old_keys[s];
    vals_[h] = old_vals[s];
  }
}

void SparseAssembly::add_to_hash(int32_t i, int32_t j, double v) {
  // At most half the slots are filled, which keeps probes short and guarantees the free slot that
  // ends them: with 1024 slots, 512 keys fit and the next call grows the table.
  if (static_cast<uint64_t>(count_ + 1) * 2 > keys_.size()) {
    if (count_ >= kLargestHash) {
      // start_log empties the hash, so the pending term has to go through add again.
      start_log();
      add(i, j, v);
      return;
    }
    grow();
  }
  // Stored keys are one higher than the real ones because 0 marks a free slot; position (0, 0) is
  // stored as 1.
  const uint64_t key = make_key(i, j) + 1;
  uint64_t h = hash_key(key) & mask_;
  while (keys_[h] != 0 && keys_[h] != key) h = (h + 1) & mask_;
  if (keys_[h] == 0) {
    keys_[h] = key;
    vals_[h] = v;
    ++count_;
  } else {
    vals_[h] += v;
  }
}

namespace {

// Stable LSD radix sort of `a` by key (row, then column); `scratch` is a work buffer. The
// digits cover only the bits the rows and columns of `a` use.
template <class Entry>
void sort_by_key(std::vector<Entry>& a, std::vector<Entry>& scratch) {
  if (a.size() < 256) {
    std::stable_sort(a.begin(), a.end(), [](const Entry& x, const Entry& y) { return x.key < y.key; });
    return;
  }
  uint64_t rows = 0, columns = 0;
  for (const Entry& e : a) {
    rows |= e.key >> 32;
    columns |= e.key & 0xffffffffu;
  }
  const int column_bits = std::bit_width(columns);
  const int bits = std::bit_width(rows) + column_bits;
  if (bits == 0) return;
  // Digits have at most 12 bits, spread evenly over the passes: 26 key bits take 3 passes of 9
  // bits, not 12, 12 and 2.
  const int passes = (bits + 11) / 12;
  const int digit = (bits + passes - 1) / passes;
  const uint64_t digit_mask = (uint64_t{1} << digit) - 1;
  // Closes the gap between the column's used bits and the row without changing the order: with 13
  // column bits, (2, 5) becomes 2 * 8192 + 5 = 16389.
  const auto packed = [column_bits](uint64_t key) {
    return ((key >> 32) << column_bits) | (key & 0xffffffffu);
  };
  std::vector<size_t> starts(static_cast<size_t>(digit_mask) + 2);
  scratch.resize(a.size());
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * digit;
    std::fill(starts.begin(), starts.end(), 0);
    // Counting one place up makes starts[d], after the running sum, the first output position of
    // digit d.
    for (const Entry& e : a) ++starts[((packed(e.key) >> shift) & digit_mask) + 1];
    for (size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
    for (const Entry& e : a) scratch[starts[(packed(e.key) >> shift) & digit_mask]++] = e;
    a.swap(scratch);
  }
}

}  // namespace

void SparseAssembly::start_log() {
  run_.clear();
  run_.reserve(static_cast<size_t>(count_));
  for (size_t s = 0; s < keys_.size(); ++s) {
    if (keys_[s] != 0) run_.push_back({keys_[s] - 1, vals_[s]});
  }
  sort_by_key(run_, spare_);
  keys_ = {};
  vals_ = {};
  count_ = 0;
  mask_ = 0;
  logging_ = true;
  // A batch of about half the run spreads the cost of passing over the whole run across many
  // terms.
  next_merge_ = std::max<int64_t>(kSmallestBatch, static_cast<int64_t>(run_.size()) / 2);
  log_.reserve(static_cast<size_t>(next_merge_));
}

void SparseAssembly::merge_log() {
  if (log_.empty()) return;
  // The sort must be stable: equal keys keep their order of arrival, and with it the rounding of
  // their sum.
  sort_by_key(log_, spare_);
  // Keys new to the run, then the merge from the back, in place: an entry of the run holds the
  // sum of its earlier terms, the log's terms follow in their order.
  size_t fresh = 0;
  for (size_t a = 0, b = 0; b < log_.size();) {
    const uint64_t k = log_[b].key;
    while (a < run_.size() && run_[a].key < k) ++a;
    if (a == run_.size() || run_[a].key != k) ++fresh;
    while (b < log_.size() && log_[b].key == k) ++b;
  }
  const auto old_size = static_cast<std::ptrdiff_t>(run_.size());
  run_.resize(run_.size() + fresh);
  // The gap w - a equals the new keys still to be placed, so no unread entry is overwritten. Run
  // 2, 5 with log 3, 5, 5 grows to three: 5 goes to slot 2, 3 to slot 1, and 2 is already in
  // place.
  std::ptrdiff_t a = old_size - 1, w = static_cast<std::ptrdiff_t>(run_.size()) - 1;
  for (auto b = static_cast<std::ptrdiff_t>(log_.size()) - 1; b >= 0;) {
    const uint64_t k = log_[b].key;
    std::ptrdiff_t first = b;
    while (first > 0 && log_[first - 1].key == k) --first;
    while (a >= 0 && run_[a].key > k) run_[w--] = run_[a--];
    double v = log_[first].value;
    if (a >= 0 && run_[a].key == k) v = run_[a--].value + v;
    for (std::ptrdiff_t t = first + 1; t <= b; ++t) v += log_[t].value;
    run_[w--] = {k, v};
    b = first - 1;
  }
  log_.clear();
  spare_.clear();
  next_merge_ = std::max<int64_t>(kSmallestBatch, static_cast<int64_t>(run_.size()) / 2);
  log_.reserve(static_cast<size_t>(next_merge_));
}

int64_t SparseAssembly::size() {
  if (!logging_) return count_;
  merge_log();
  return static_cast<int64_t>(run_.size());
}

// Leaves v untouched when the position has no entry. While logging, a lookup may sort and merge,
// so it can change the object.
bool SparseAssembly::lookup(int32_t i, int32_t j, double& v) {
  if (logging_) {
    merge_log();
    const uint64_t key = make_key(i, j);
    auto it = std::lower_bound(run_.begin(), run_.end(), key,
                               [](const Entry& e, uint64_t k) { return e.key < k; });
    if (it == run_.end() || it->key != key) return false;
    v = it->value;
    return true;
  }
  if (keys_.empty()) return false;
  const uint64_t key = make_key(i, j) + 1;
  uint64_t h = hash_key(key) & mask_;
  while (keys_[h] != 0 && keys_[h] != key) h = (h + 1) & mask_;
  if (keys_[h] == 0) return false;
  v = vals_[h];
  return true;
}

void SparseAssembly::fill(double v) {
  if (logging_) {
    merge_log();
    for (Entry& e : run_) e.value = v;
    return;
  }
  for (size_t s = 0; s < keys_.size(); ++s) {
    if (keys_[s] != 0) vals_[s] = v;
  }
}

void SparseAssembly::scale(double f) {
  if (logging_) {
    merge_log();
    for (Entry& e : run_) e.value *= f;
    return;
  }
  // Free slots are scaled too, without effect, since a new key assigns its value instead of adding
  // to it.
  for (double& v : vals_) v *= f;
}

// Needs rows below n and columns not below their row. Returns false, with out untouched and the
// entries kept, if the added diagonals push the total past limit.
bool SparseAssembly::finish(int32_t n, int64_t limit, SparseStorage& out) {
  if (!logging_) start_log();
  merge_log();
  // Rows without a diagonal get one, so every row starts with its diagonal. The run is in
  // row order and, within a row, in column order: a stored diagonal comes first.
  std::vector<int32_t> counts(static_cast<size_t>(n) + 1, 0);
  std::vector<uint8_t> has_diagonal(n, 0);
  for (const Entry& e : run_) {
    const auto i = static_cast<int32_t>(e.key >> 32);
    if (static_cast<uint32_t>(e.key) == static_cast<uint32_t>(i)) has_diagonal[i] = 1;
    ++counts[i + 1];
  }
  int64_t total = static_cast<int64_t>(run_.size());
  for (int32_t i = 0; i < n; ++i) total += has_diagonal[i] ? 0 : 1;
  if (total > limit) return false;
  out.order = n;
  out.row_starts.assign(static_cast<size_t>(n) + 1, 0);
  out.column_indexes.assign(static_cast<size_t>(total), 0);
  out.values.assign(static_cast<size_t>(total), 0.0);
  size_t r = 0;
  int32_t p = 0;
  for (int32_t i = 0; i < n; ++i) {
    out.row_starts[i] = p;
    // The added diagonal keeps the zero set above. For n = 3 with (0, 0), (0, 2) and (2, 2), the
    // row starts are 0, 2, 3, 4 and the columns 0, 2, 1, 2.
    if (!has_diagonal[i]) out.column_indexes[p++] = static_cast<uint32_t>(i);
    for (; r < run_.size() && static_cast<int32_t>(run_[r].key >> 32) == i; ++r, ++p) {
      out.column_indexes[p] = static_cast<uint32_t>(run_[r].key);
      out.values[p] = run_[r].value;
    }
  }
  out.row_starts[n] = p;
  clear();
  return true;
}

// The run is not sorted here, so columns must ascend within each row, as finish leaves them;
// searches and merges depend on it.
void SparseAssembly::load(const SparseStorage& in) {
  clear();
  run_.reserve(in.column_indexes.size());
  for (int32_t i = 0; i < in.order; ++i) {
    for (int32_t p = in.row_starts[i]; p < in.row_starts[i + 1]; ++p) {
      run_.push_back({make_key(i, static_cast<int32_t>(in.column_indexes[p])), in.values[p]});
    }
  }
  logging_ = true;
  next_merge_ = std::max<int64_t>(kSmallestBatch, static_cast<int64_t>(run_.size()) / 2);
  log_.reserve(static_cast<size_t>(next_merge_));
}

// Each stored off-diagonal serves both (i, j) and (j, i). Every row must start with its diagonal,
// and y must not overlap x, as it is cleared first.
void multiply_symmetric(const SparseStorage& s, const double* x, double* y) {
  for (int32_t i = 0; i < s.order; ++i) y[i] = 0.0;
  for (int32_t i = 0; i < s.order; ++i) {
    int32_t p = s.row_starts[i];
    double yi = s.values[p] * x[i];
    for (++p; p < s.row_starts[i + 1]; ++p) {
      const uint32_t j = s.column_indexes[p];
      yi += s.values[p] * x[j];
      y[j] += s.values[p] * x[i];
    }
    // Added, not assigned, because earlier rows have already put their mirrored terms in y[i].
    y[i] += yi;
  }
}

// Returns the index into values, or -1. Only the upper triangle is stored, so a caller must pass i
// <= j to find an entry.
int64_t find_entry(const SparseStorage& s, int32_t i, int32_t j) {
  if (i < 0 || i >= s.order) return -1;
  int32_t b = s.row_starts[i], e = s.row_starts[i + 1];
  if (b == e) return -1;
  if (i == j) return b;
  auto first = s.column_indexes.begin() + b + 1, last = s.column_indexes.begin() + e;
  auto it = std::lower_bound(first, last, static_cast<uint32_t>(j));
  if (it == last || *it != static_cast<uint32_t>(j)) return -1;
  return it - s.column_indexes.begin();
}

}  // namespace qor::matrix
