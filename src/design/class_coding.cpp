// Coded rows of CLASS levels for full-rank columns: deviation (0), reference (2), powers (4),
// thermometer (7), scaled thermometer (9), and the rows of the variable's coding matrix; and
// the level table that names the level combination of every full-rank column.
#include <cmath>
#include <vector>

#include "design/design_row.h"
#include "host/host_memory.h"
#include "qor/abi/missing_value.h"
#include "qor/abi/dataset.h"

// Turns one CLASS level into its row of n coded values and lays out the full-rank columns that
// such rows stand for. The counting function and the table builder both ask keeps_every_level
// which factor is not reduced by one column, so their column counts agree. The table builder
// writes the level combination of each column, and its step past the reference level mirrors the
// index shift made here for kinds 0 and 2. The row is cleared first, so a case that returns early
// leaves zeros behind.
void code_class_level(const ClassVariable* v, double* row, std::int32_t l, std::int32_t n, double a) {
  if (n <= 0) return;
  for (std::int32_t i = 0; i < n; ++i) row[i] = 0.0;
  const std::int32_t r = v->ref;
  switch (v->coding_kind) {
    case 0:
    case 2:
      if (l < r) row[l] = a;
      else if (l > r) row[l - 1] = a;
      else if (v->coding_kind == 0) for (std::int32_t i = 0; i < n; ++i) row[i] = -a;
      return;
    case 4: {
      const double d = v->descriptor != nullptr && v->descriptor->type == 1 && v->raw_values != nullptr
                           ? v->raw_values[l].number
                           : static_cast<double>(l + 1);
      // A missing level value makes the whole row missing, while a value of 0 leaves the zeros
      // already stored.
      if (is_missing(d)) {
        for (std::int32_t i = 0; i < n; ++i) row[i] = missing_value();
        return;
      }
      if (d == 0.0) return;
      for (std::int32_t i = 0; i < n; ++i) row[i] = std::pow(d, i + 1) * a;
      return;
    }
    case 7:
      for (std::int32_t i = 0; i < l && i < n; ++i) row[i] = a;
      return;
    case 9: {
      const double m = n + 1.0;
      // With n = 2, m is 3 and the factor is sqrt(4.5 / 8) = 0.75, so for a = 1 level 1 gives
      // 0.75, -0.75.
      const double b = a * std::sqrt(1.5 * m / (m * m - 1.0));
      for (std::int32_t i = 0; i < n; ++i) row[i] = i < l ? b : -b;
      return;
    }
    default:
      if (v->coding_matrix == nullptr) return;
      for (std::int32_t i = 0; i < n; ++i) row[i] = a * v->coding_matrix[static_cast<std::int64_t>(l) * n + i];
  }
}

namespace {

// Compares addresses, so m must refer to the element inside d.effects; a copy of it would not
// match.
bool keeps_every_level(const DesignDescription& d, const ModelEffect& m, std::int32_t i) {
  return i == 0 && (d.flags & kDesignNoIntercept) != 0 && d.effect_count > 0 && &m == &d.effects[0];
}

}  // namespace

// Crossed factors of 3 and 4 levels give 2 * 3 = 6 columns, or 3 * 3 = 9 in the first effect
// without an intercept. Nested factors multiply by their full level count.
std::int64_t full_rank_class_columns(const DesignDescription& d, std::int32_t e) {
  const ModelEffect& m = d.effects[e];
  std::int64_t columns = 1;
  for (std::int32_t i = 0; i < m.crossed_count; ++i) {
    const std::int32_t k = d.classes[m.crossed[i]].level_count;
    columns *= keeps_every_level(d, m, i) ? k : k - 1;
  }
  for (std::int32_t i = 0; i < m.nested_count; ++i) columns *= d.classes[m.nested[i]].level_count;
  return columns;
}

void build_full_rank_combinations(DesignDescription* design, HostAllocator* allocator, ModelEffect* effect,
                                  std::int32_t* work) {
  const DesignDescription& d = *design;
  ModelEffect& m = *effect;
  m.full_rank_table = nullptr;
  const std::int32_t width = m.class_count;
  if (width <= 0) return;
  std::vector<std::int32_t> own;
  // A caller's work array must hold 2 * width entries.
  if (work == nullptr) {
    own.resize(2 * static_cast<std::size_t>(width));
    work = own.data();
  }
  // Per CLASS entry of the row (crossed, then nested): its radix, and the level that a digit
  // at or above it moves past (-1: none).
  std::int32_t* radix = work;
  std::int32_t* skipped = work + width;
  std::int64_t crossed_combinations = 1;
  std::int64_t rows = 1;
  for (std::int32_t i = 0; i < width; ++i) {
    const bool crossed = i < m.crossed_count;
    const ClassVariable& v = d.classes[crossed ? m.crossed[i] : m.nested[i - m.crossed_count]];
    const bool whole = !crossed || keeps_every_level(d, m, i);
    radix[i] = whole ? v.level_count : v.level_count - 1;
    const bool skips_reference = v.coding_kind == 0 || v.coding_kind == 2 || v.coding_kind == 7;
    // With reference 1 among 3 levels, the digits 0 and 1 become levels 0 and 2.
    skipped[i] = !whole && skips_reference ? v.ref : -1;
    // A factor without columns leaves the table null.
    if (radix[i] <= 0) return;
    rows *= radix[i];
    if (crossed) crossed_combinations *= radix[i];
  }
  m.full_rank_table = static_cast<std::int32_t*>(
      pool_alloc(allocator, static_cast<std::int32_t>(4 * rows * width), kAllocTaggedZeroedNeverNull));
  for (std::int64_t t = 0; t < rows; ++t) {
    std::int32_t* row = m.full_rank_table + t * width;
    // The crossed factors run fastest, within each nested combination. With crossed radices 2 and
    // 3 and a nested radix of 2, t = 7 gives w = 1 and u = 1: crossed digits 0, 1 and nested digit
    // 1.
    std::int64_t w = t % crossed_combinations;
    std::int64_t u = t / crossed_combinations;
    for (std::int32_t i = width - 1; i >= 0; --i) {
      std::int64_t& number = i < m.crossed_count ? w : u;
      const std::int32_t digit = static_cast<std::int32_t>(number % radix[i]);
      number /= radix[i];
      row[i] = skipped[i] >= 0 && digit >= skipped[i] ? digit + 1 : digit;
    }
  }
}
