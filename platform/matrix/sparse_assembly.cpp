// Element-by-element assembly into an open-addressing hash, and the sort into row storage that
// fixes the structure. The sort is a counting sort by row followed by a sort within each row.
#include "sparse_assembly.h"

#include <algorithm>
#include <limits>

namespace qor::matrix {
namespace {

uint64_t hash_key(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  return k;
}

}  // namespace

void SparseAssembly::clear() {
  keys_.clear();
  vals_.clear();
  keys_.shrink_to_fit();
  vals_.shrink_to_fit();
  count_ = 0;
  mask_ = 0;
}

void SparseAssembly::grow() {
  std::vector<uint64_t> old_keys = std::move(keys_);
  std::vector<double> old_vals = std::move(vals_);
  size_t cap = old_keys.empty() ? 1024 : old_keys.size() * 2;
  keys_.assign(cap, 0);
  vals_.assign(cap, 0.0);
  mask_ = cap - 1;
  for (size_t s = 0; s < old_keys.size(); ++s) {
    if (old_keys[s] == 0) continue;
    uint64_t h = hash_key(old_keys[s]) & mask_;
    while (keys_[h] != 0) h = (h + 1) & mask_;
    keys_[h] = old_keys[s];
    vals_[h] = old_vals[s];
  }
}

void SparseAssembly::add(int32_t i, int32_t j, double v) {
  if (static_cast<uint64_t>(count_ + 1) * 2 > keys_.size()) grow();
  uint64_t key = ((static_cast<uint64_t>(static_cast<uint32_t>(i)) << 32) |
                  static_cast<uint32_t>(j)) + 1;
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

bool SparseAssembly::lookup(int32_t i, int32_t j, double& v) const {
  if (keys_.empty()) return false;
  uint64_t key = ((static_cast<uint64_t>(static_cast<uint32_t>(i)) << 32) |
                  static_cast<uint32_t>(j)) + 1;
  uint64_t h = hash_key(key) & mask_;
  while (keys_[h] != 0 && keys_[h] != key) h = (h + 1) & mask_;
  if (keys_[h] == 0) return false;
  v = vals_[h];
  return true;
}

void SparseAssembly::fill(double v) {
  for (size_t s = 0; s < keys_.size(); ++s) {
    if (keys_[s] != 0) vals_[s] = v;
  }
}

void SparseAssembly::scale(double f) {
  for (double& v : vals_) v *= f;
}

bool SparseAssembly::finish(int32_t n, int64_t limit, SparseStorage& out) {
  // Rows without a diagonal get one, so every row starts with its diagonal.
  std::vector<uint8_t> has_diagonal(n, 0);
  std::vector<int64_t> counts(static_cast<size_t>(n) + 1, 0);
  for (size_t s = 0; s < keys_.size(); ++s) {
    if (keys_[s] == 0) continue;
    uint64_t k = keys_[s] - 1;
    auto i = static_cast<int32_t>(k >> 32), j = static_cast<int32_t>(k & 0xffffffffu);
    if (i == j) has_diagonal[i] = 1;
    ++counts[i + 1];
  }
  int64_t total = count_;
  for (int32_t i = 0; i < n; ++i) {
    if (!has_diagonal[i]) {
      ++counts[i + 1];
      ++total;
    }
  }
  if (total > limit) return false;
  out.order = n;
  out.row_starts.assign(static_cast<size_t>(n) + 1, 0);
  for (int32_t i = 0; i < n; ++i) counts[i + 1] += counts[i];
  for (int32_t i = 0; i <= n; ++i) out.row_starts[i] = static_cast<int32_t>(counts[i]);
  out.column_indexes.assign(static_cast<size_t>(total), 0);
  out.values.assign(static_cast<size_t>(total), 0.0);
  // Slot 0 of each row is its diagonal; the rest fill from slot 1.
  std::vector<int64_t> next(counts.begin(), counts.end() - 1);
  for (int32_t i = 0; i < n; ++i) {
    out.column_indexes[next[i]] = static_cast<uint32_t>(i);
    ++next[i];
  }
  for (size_t s = 0; s < keys_.size(); ++s) {
    if (keys_[s] == 0) continue;
    uint64_t k = keys_[s] - 1;
    auto i = static_cast<int32_t>(k >> 32), j = static_cast<int32_t>(k & 0xffffffffu);
    if (i == j) {
      out.values[counts[i]] = vals_[s];
    } else {
      out.column_indexes[next[i]] = static_cast<uint32_t>(j);
      out.values[next[i]] = vals_[s];
      ++next[i];
    }
  }
  // Order each row's off-diagonal entries by column.
  std::vector<std::pair<uint32_t, double>> row;
  for (int32_t i = 0; i < n; ++i) {
    int64_t b = counts[i] + 1, e = counts[i + 1];
    if (e - b < 2) continue;
    row.clear();
    for (int64_t p = b; p < e; ++p) row.emplace_back(out.column_indexes[p], out.values[p]);
    std::sort(row.begin(), row.end(),
              [](const auto& a, const auto& c) { return a.first < c.first; });
    for (int64_t p = b; p < e; ++p) {
      out.column_indexes[p] = row[p - b].first;
      out.values[p] = row[p - b].second;
    }
  }
  clear();
  return true;
}

void SparseAssembly::load(const SparseStorage& in) {
  clear();
  for (int32_t i = 0; i < in.order; ++i) {
    for (int32_t p = in.row_starts[i]; p < in.row_starts[i + 1]; ++p) {
      add(i, static_cast<int32_t>(in.column_indexes[p]), in.values[p]);
    }
  }
}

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
    y[i] += yi;
  }
}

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
