// The sums of the equations' data part give the same finished rows whether the fixed-effect
// rows against the columns past the leading corner are summed in the dense band or logged term
// by term: the band is chosen by the record count, and the two must not differ in pattern,
// order or values (each entry sums its terms in arrival order either way).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "mme/equation_sums.h"
#include "mme/leading_corner.h"
#include "qor/abi/matrix_extension.h"

namespace {

using qor::abi::MatrixMethods;
using qor::abi::MatrixObject;

// What a load hands over: the row starts (from 0), columns and values of every row.
struct LoadedRows {
  std::vector<std::int64_t> starts;
  std::vector<std::uint32_t> columns;
  std::vector<double> values;
};

LoadedRows* g_loaded = nullptr;

std::int32_t capture_rows(MatrixObject* m, const std::int64_t* row_starts, const std::uint32_t* columns,
                          const double* values, std::int32_t shift) {
  LoadedRows& out = *g_loaded;
  const std::int64_t first = row_starts[0];
  const std::int64_t end = row_starts[m->order];
  out.starts.assign(row_starts, row_starts + m->order + 1);
  for (std::int64_t& s : out.starts) s -= first;
  out.columns.assign(columns + first, columns + end);
  for (std::uint32_t& c : out.columns) c -= static_cast<std::uint32_t>(shift);
  out.values.assign(values + first, values + end);
  return 0;
}

// Sums the same terms with the band (records given) or without it (records 0) and returns C.
LoadedRows sum_terms(std::int32_t n, std::int32_t p, std::int64_t records,
                     const std::vector<std::array<double, 3>>& terms) {
  EquationSums sums(n, p, records);
  for (const auto& t : terms) sums.add(static_cast<std::int32_t>(t[0]), static_cast<std::int32_t>(t[1]), t[2]);
  MatrixMethods methods{};
  methods.mx_load_rows = &capture_rows;
  LoadedRows rows;
  MatrixObject c{};
  c.methods = &methods;
  c.order = n;
  g_loaded = &rows;
  sums.finish(&c, nullptr);
  g_loaded = nullptr;
  return rows;
}

TEST(EquationSums, BandAndLogGiveTheSameRows) {
  // 64 fixed columns and a random part wide enough that the band, without a record count,
  // would pass its size: then the fixed rows' terms past the corner are logged.
  const std::int32_t p = 64;
  const std::int32_t width = static_cast<std::int32_t>(EquationSums::kLargestBand / p) + 1000;
  const std::int32_t n = LeadingCorner::kLargestOrder + width;
  std::mt19937_64 random(50);
  std::uniform_int_distribution<std::int32_t> fixed(0, p - 1);
  std::uniform_int_distribution<std::int32_t> column(p, n - 1);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<std::array<double, 3>> terms;
  for (int r = 0; r < 20000; ++r) {
    // A record: two fixed columns and two random ones, every pair with its diagonal.
    std::int32_t cols[4] = {fixed(random), fixed(random), column(random), column(random)};
    if (cols[1] < cols[0]) std::swap(cols[0], cols[1]);
    if (cols[3] < cols[2]) std::swap(cols[2], cols[3]);
    const double x[4] = {1.0, value(random), 1.0, value(random)};
    for (int k = 0; k < 4; ++k)
      for (int l = k; l < 4; ++l) {
        if (l > k && cols[l] == cols[k]) continue;
        terms.push_back({static_cast<double>(cols[k]), static_cast<double>(cols[l]), x[k] * x[l]});
      }
  }
  const LoadedRows logged = sum_terms(n, p, 0, terms);
  const LoadedRows banded = sum_terms(n, p, static_cast<std::int64_t>(p) * width, terms);
  ASSERT_EQ(logged.starts.size(), static_cast<std::size_t>(n) + 1);
  EXPECT_EQ(banded.starts, logged.starts);
  EXPECT_EQ(banded.columns, logged.columns);
  EXPECT_EQ(banded.values, logged.values);
  EXPECT_GT(logged.starts[p], 20000);  // the fixed rows reach many random columns
}

}  // namespace
