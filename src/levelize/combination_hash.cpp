// Per-thread open-addressing hashes of combination tables (and a direct index when the levels
// span a small box), keyed by the table's address and row count and rebuilt when either
// changes. A found row is compared with the row's levels,
// so a hash left over from a released table can only miss, never answer wrongly.
#include "levelize/combination_hash.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

constexpr std::size_t kCachedTables = 8;

struct TableHash {
  const std::int32_t* table = nullptr;
  std::int32_t count = 0;
  std::int32_t width = 0;  // ints per table row
  std::int32_t keys = 0;   // of which compared: the crossed, then the nested levels
  std::uint64_t mask = 0;
  std::vector<std::int32_t> slots;  // table rows, -1 empty
  // Direct index when the levels span a small box: the row of levels (l_0, ..., l_k) sits at
  // dense[sum l_j * stride_j], -1 where the table has no row; empty when the box is too large.
  std::vector<std::int32_t> extent;  // per key: largest level + 1
  std::vector<std::int64_t> stride;
  std::vector<std::int32_t> dense;
};

// Cells of the direct index: at most 8 per table row (or 65,536) and never above 4M (16 MB).
constexpr std::int64_t kDenseCellsPerRow = 8;
constexpr std::int64_t kDenseFloor = std::int64_t{1} << 16;
constexpr std::int64_t kDenseCap = std::int64_t{1} << 22;

void build_dense(TableHash& t) {
  t.extent.assign(static_cast<std::size_t>(t.keys), 0);
  t.stride.assign(static_cast<std::size_t>(t.keys), 0);
  t.dense.clear();
  for (std::int32_t r = 0; r < t.count; ++r) {
    const std::int32_t* row = t.table + static_cast<std::int64_t>(r) * t.width;
    for (std::int32_t j = 0; j < t.keys; ++j) {
      if (row[j] < 0) return;  // an unknown level in the table: no box
      if (row[j] >= t.extent[static_cast<std::size_t>(j)]) t.extent[static_cast<std::size_t>(j)] = row[j] + 1;
    }
  }
  const std::int64_t limit = std::min(kDenseCap, std::max(kDenseFloor, kDenseCellsPerRow * t.count));
  std::int64_t cells = 1;
  for (std::int32_t j = t.keys - 1; j >= 0; --j) {
    t.stride[static_cast<std::size_t>(j)] = cells;
    cells *= t.extent[static_cast<std::size_t>(j)];
    if (cells > limit) return;
  }
  t.dense.assign(static_cast<std::size_t>(cells), -1);
  for (std::int32_t r = 0; r < t.count; ++r) {
    const std::int32_t* row = t.table + static_cast<std::int64_t>(r) * t.width;
    std::int64_t cell = 0;
    for (std::int32_t j = 0; j < t.keys; ++j) cell += row[j] * t.stride[static_cast<std::size_t>(j)];
    t.dense[static_cast<std::size_t>(cell)] = r;
  }
}

struct ThreadTables {
  std::array<TableHash, kCachedTables> hashes;
  std::size_t next = 0;  // the entry replaced next
};

std::uint64_t mix(std::uint64_t h, std::int32_t value) {
  h ^= static_cast<std::uint32_t>(value);
  h *= 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

// Hash of one combination given as crossed levels, then nested levels (table row order).
template <typename Level>
std::uint64_t hash_row(std::int32_t width, Level level) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::int32_t j = 0; j < width; ++j) h = mix(h, level(j));
  return h;
}

void build(TableHash& t, const ModelEffect& e) {
  t.table = e.combination_table;
  t.count = e.combination_count;
  t.width = e.class_count;
  t.keys = e.crossed_count + e.nested_count;
  std::uint64_t slots = 1;
  while (slots < 2 * static_cast<std::uint64_t>(t.count)) slots <<= 1;
  t.mask = slots - 1;
  t.slots.assign(slots, -1);
  for (std::int32_t r = 0; r < t.count; ++r) {
    const std::int32_t* row = t.table + static_cast<std::int64_t>(r) * t.width;
    std::uint64_t h = hash_row(t.keys, [&](std::int32_t j) { return row[j]; }) & t.mask;
    while (t.slots[h] >= 0) h = (h + 1) & t.mask;
    t.slots[h] = r;
  }
  build_dense(t);
}

ThreadTables& thread_tables() {
  thread_local ThreadTables tables;
  return tables;
}

const TableHash& hash_of(const ModelEffect& e) {
  ThreadTables& tables = thread_tables();
  for (const TableHash& t : tables.hashes) {
    if (t.table == e.combination_table && t.count == e.combination_count && t.width == e.class_count &&
        t.keys == e.crossed_count + e.nested_count) {
      return t;
    }
  }
  TableHash& t = tables.hashes[tables.next];
  tables.next = (tables.next + 1) % kCachedTables;
  build(t, e);
  return t;
}

}  // namespace

std::int32_t find_hashed_combination(const ModelEffect& e, const std::int32_t* row_levels) {
  if (e.class_count <= 0 || e.crossed_count + e.nested_count != e.class_count) return -1;
  const TableHash& t = hash_of(e);
  auto level = [&](std::int32_t j) {
    return j < e.crossed_count ? row_levels[e.crossed[j]] : row_levels[e.nested[j - e.crossed_count]];
  };
  auto matches = [&](std::int32_t r) {
    const std::int32_t* row = t.table + static_cast<std::int64_t>(r) * t.width;
    for (std::int32_t j = 0; j < t.keys; ++j) {
      if (row[j] != level(j)) return false;
    }
    return true;
  };
  if (!t.dense.empty()) {
    std::int64_t cell = 0;
    for (std::int32_t j = 0; j < t.keys; ++j) {
      const std::int32_t l = level(j);
      if (l < 0 || l >= t.extent[static_cast<std::size_t>(j)]) return -1;
      cell += l * t.stride[static_cast<std::size_t>(j)];
    }
    const std::int32_t r = t.dense[static_cast<std::size_t>(cell)];
    return r >= 0 && matches(r) ? r : -1;
  }
  for (std::uint64_t h = hash_row(t.keys, level) & t.mask;; h = (h + 1) & t.mask) {
    const std::int32_t r = t.slots[h];
    if (r < 0) return -1;
    if (matches(r)) return r;
  }
}

void drop_combination_hash(const ModelEffect& e) {
  for (TableHash& t : thread_tables().hashes) {
    if (t.table == e.combination_table) t.table = nullptr;
  }
}
