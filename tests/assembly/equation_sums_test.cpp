// The sums of the equations' data part give the same finished rows whether the fixed-effect
// rows against the columns past the leading corner are summed in the dense band or logged term
// by term: the band is chosen by the record count, and the two must not differ in pattern,
// order or values (each entry sums its terms in arrival order either way). Records summed in
// lanes on the host's threads, and finished there lane by lane, give the same bits as one record
// after another, on any number of lanes, with and without a column mask and the relative-factor
// form's block places; and both give what inserting every term into an ordered map gives. A
// model of many dense columns (past the corner) over few records gives X'WX and X'Wy, and the
// memory its sums hold is bounded by the equations, not by the records. Records whose dense
// columns are summed a panel at a time give X'WX and X'Wy in long double, with the pattern of
// their terms, on any number of lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "allocated_bytes.h"
#include "host_fixture.h"
#include "mme/equation_sums.h"
#include "mme/relative_factor.h"
#include "mme/leading_corner.h"
#include "mme/row_term_sums.h"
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

// The rows `sums` (EquationSums or EquationRecordSummer) load at its finish into a matrix of
// order n, caught in `rows`.
template <typename Sums>
void finish_into(Sums& sums, std::int32_t n, LoadedRows& rows) {
  MatrixMethods methods{};
  methods.mx_load_rows = &capture_rows;
  MatrixObject c{};
  c.methods = &methods;
  c.order = n;
  g_loaded = &rows;
  sums.finish(&c, nullptr);
  g_loaded = nullptr;
}

// The reference: every term inserted into an ordered map of positions, a position's terms
// summed in the order they come, and every row given its diagonal (0 when no term reached it).
LoadedRows insert_every_term(std::int32_t n, const std::vector<std::array<double, 3>>& terms) {
  std::map<std::pair<std::int32_t, std::int32_t>, double> entries;
  for (const auto& t : terms) {
    const auto [at, fresh] = entries.try_emplace({static_cast<std::int32_t>(t[0]), static_cast<std::int32_t>(t[1])}, t[2]);
    if (!fresh) at->second += t[2];
  }
  for (std::int32_t a = 0; a < n; ++a) entries.try_emplace({a, a}, 0.0);
  LoadedRows rows;
  rows.starts.assign(static_cast<std::size_t>(n) + 1, 0);
  for (const auto& [position, value] : entries) {
    ++rows.starts[static_cast<std::size_t>(position.first) + 1];
    rows.columns.push_back(static_cast<std::uint32_t>(position.second));
    rows.values.push_back(value);
  }
  for (std::int32_t a = 0; a < n; ++a) rows.starts[a + 1] += rows.starts[a];
  return rows;
}

// Sums the same terms with the band (records given) or without it (records 0) and returns C.
LoadedRows sum_terms(std::int32_t n, std::int32_t p, std::int64_t records,
                     const std::vector<std::array<double, 3>>& terms) {
  EquationSums sums(n, p, records);
  for (const auto& t : terms) sums.add(static_cast<std::int32_t>(t[0]), static_cast<std::int32_t>(t[1]), t[2]);
  LoadedRows rows;
  finish_into(sums, n, rows);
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
  const LoadedRows inserted = insert_every_term(n, terms);
  EXPECT_EQ(logged.starts, inserted.starts);
  EXPECT_EQ(logged.columns, inserted.columns);
  EXPECT_EQ(logged.values, inserted.values);
}

// Records of `fixed` fixed columns and `random` random ones, each record's columns ascending:
// the intercept, two fixed levels, a covariate and two random levels (sometimes the same).
struct TestRecords {
  std::vector<std::vector<std::int32_t>> columns;
  std::vector<std::vector<double>> values;
  std::vector<double> responses;
  std::vector<double> weights;
};

TestRecords make_records(std::int32_t fixed, std::int32_t random, int count, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::uniform_int_distribution<std::int32_t> level(1, fixed - 2);
  std::uniform_int_distribution<std::int32_t> column(fixed, fixed + random - 1);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  TestRecords r;
  for (int i = 0; i < count; ++i) {
    std::vector<std::int32_t> cols = {0, level(generator), level(generator), fixed - 1, column(generator), column(generator)};
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    std::vector<double> x;
    for (const std::int32_t c : cols) x.push_back(c == fixed - 1 ? value(generator) : 1.0);
    r.columns.push_back(cols);
    r.values.push_back(x);
    r.responses.push_back(value(generator));
    r.weights.push_back(0.5 + 0.25 * (i % 5));
  }
  return r;
}

struct SummedEquations {
  LoadedRows rows;
  std::vector<double> rhs;
  std::vector<double> shifted_rhs;  // of the responses less kShift
  LoadedRows inserted;  // the same terms through insert_every_term
};

bool enters(std::int32_t column, std::int32_t p, const std::vector<std::uint8_t>& mask) {
  return column < p || mask.empty() || mask[static_cast<std::size_t>(column - p)] != 0;
}

// What the shifted right-hand side takes from every response.
constexpr double kShift = 0.8125;
// Records per batch in the lane runs: 40,000 records make three batches.
constexpr std::int64_t kBatchRecords = std::int64_t{1} << 14;

// One record after another into one EquationSums: the order every lane split must keep.
SummedEquations sum_one_by_one(std::int32_t n, std::int32_t p, const TestRecords& r,
                               const std::vector<std::uint8_t>& mask, const RelativeBlockMap& blocks) {
  EquationSums summed(n, p, static_cast<std::int64_t>(r.responses.size()));
  std::vector<std::array<double, 3>> terms;
  struct Both {
    EquationSums& sums;
    std::vector<std::array<double, 3>>& terms;
    void add(std::int32_t a, std::int32_t b, double v) {
      sums.add(a, b, v);
      terms.push_back({static_cast<double>(a), static_cast<double>(b), v});
    }
  } sums{summed, terms};
  SummedEquations out;
  out.rhs.assign(static_cast<std::size_t>(n), 0.0);
  out.shifted_rhs.assign(static_cast<std::size_t>(n), 0.0);
  const auto span = [&](std::int32_t x, std::int32_t* lo, std::int32_t* hi) {
    const std::int32_t f = blocks.first[static_cast<std::size_t>(x)];
    *lo = f < 0 ? x : f;
    *hi = f < 0 ? x + 1 : f + blocks.order[static_cast<std::size_t>(x)];
  };
  for (std::size_t i = 0; i < r.responses.size(); ++i) {
    const std::vector<std::int32_t>& col = r.columns[i];
    const std::vector<double>& x = r.values[i];
    for (std::size_t k = 0; k < col.size(); ++k) {
      if (!enters(col[k], p, mask)) continue;
      const double a = r.weights[i] * x[k];
      for (std::size_t l = k; l < col.size(); ++l) {
        if (!enters(col[l], p, mask)) continue;
        sums.add(col[k], col[l], x[l] * a);
        if (blocks.empty()) continue;
        std::int32_t a0, a1, b0, b1;
        span(col[k], &a0, &a1);
        span(col[l], &b0, &b1);
        for (std::int32_t u = a0; u < a1; ++u)
          for (std::int32_t v = b0; v < b1; ++v)
            if (u != col[k] || v != col[l]) sums.add(std::min(u, v), std::max(u, v), 0.0);
      }
      out.rhs[static_cast<std::size_t>(col[k])] += a * r.responses[i];
      out.shifted_rhs[static_cast<std::size_t>(col[k])] += a * (r.responses[i] - kShift);
    }
  }
  finish_into(summed, n, out.rows);
  out.inserted = insert_every_term(n, terms);
  return out;
}

// The same records in batches through the summer, in `lanes` lanes.
struct LaneRun {
  std::int32_t n, p, lanes;
  const TestRecords* records;
  const std::vector<std::uint8_t>* mask;
  const RelativeBlockMap* blocks;
  SummedEquations out;
  std::int32_t lanes_in_use = 0;  // the summer's, after the first batch
  std::int64_t batch_records = kBatchRecords;
};
LaneRun* g_lane_run = nullptr;

int sum_in_lanes() {
  LaneRun& run = *g_lane_run;
  const TestRecords& r = *run.records;
  EquationSums sums(run.n, run.p, static_cast<std::int64_t>(r.responses.size()), run.lanes);
  run.out.rhs.assign(static_cast<std::size_t>(run.n), 0.0);
  run.out.shifted_rhs.assign(static_cast<std::size_t>(run.n), 0.0);
  {
    EquationRecordSummer summer(sums, *run.mask, run.p, *run.blocks, run.out.rhs.data(), run.out.shifted_rhs.data(),
                                kShift);
    EquationRecordBatch batch;
    batch.records = run.batch_records;
    for (std::size_t i = 0; i < r.responses.size(); ++i) {
      batch.add(r.columns[i].data(), r.values[i].data(), static_cast<std::int32_t>(r.columns[i].size()), r.responses[i],
                r.weights[i]);
      if (batch.full()) summer.add(batch);
    }
    summer.add(batch);
    run.lanes_in_use = summer.lanes_in_use();
    finish_into(summer, run.n, run.out.rows);  // the lanes laid out on the summer's threads
  }
  return 0;
}

class EquationSumLanes : public HostFixture {};

TEST_F(EquationSumLanes, AnyNumberOfLanesGivesTheSameBitsAsOneRecordAfterAnother) {
  // 40 fixed columns and 3,000 random ones: the corner, the band, the diagonal and the log all
  // take terms; 40,000 records make three batches, the first of which splits the rows.
  const std::int32_t p = 40;
  const std::int32_t q = 3000;
  const std::int32_t n = p + q;
  const TestRecords records = make_records(p, q, 40000, 49);
  std::vector<std::uint8_t> some_off(static_cast<std::size_t>(q), 1);
  for (std::int32_t j = 0; j < q; j += 7) some_off[static_cast<std::size_t>(j)] = 0;
  RelativeBlockMap pairs;  // random columns in blocks of two
  pairs.first.assign(static_cast<std::size_t>(n), -1);
  pairs.order.assign(static_cast<std::size_t>(n), 0);
  for (std::int32_t j = p; j + 1 < n; j += 2) {
    pairs.first[static_cast<std::size_t>(j)] = pairs.first[static_cast<std::size_t>(j) + 1] = j;
    pairs.order[static_cast<std::size_t>(j)] = pairs.order[static_cast<std::size_t>(j) + 1] = 2;
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> mask;
    RelativeBlockMap blocks;
  };
  const Case cases[] = {{"every column", {}, {}}, {"a seventh of the random columns off", some_off, {}},
                        {"blocks of two columns", {}, pairs}};
  for (const Case& c : cases) {
    const SummedEquations expected = sum_one_by_one(n, p, records, c.mask, c.blocks);
    ASSERT_EQ(expected.rows.starts.size(), static_cast<std::size_t>(n) + 1) << c.name;
    EXPECT_EQ(expected.rows.starts, expected.inserted.starts) << c.name;
    EXPECT_EQ(expected.rows.columns, expected.inserted.columns) << c.name;
    EXPECT_EQ(expected.rows.values, expected.inserted.values) << c.name;
    for (const std::int32_t lanes : {1, 2, 3, 8}) {
      LaneRun run{n, p, lanes, &records, &c.mask, &c.blocks, {}};
      g_lane_run = &run;
      EXPECT_EQ(run_step(&sum_in_lanes).status, 0) << c.name << ", " << lanes << " lanes";
      g_lane_run = nullptr;
      EXPECT_EQ(run.lanes_in_use, lanes) << c.name;  // records of six entries: the lanes gain
      EXPECT_EQ(run.out.rows.starts, expected.rows.starts) << c.name << ", " << lanes << " lanes";
      EXPECT_EQ(run.out.rows.columns, expected.rows.columns) << c.name << ", " << lanes << " lanes";
      EXPECT_EQ(run.out.rows.values, expected.rows.values) << c.name << ", " << lanes << " lanes";
      EXPECT_EQ(run.out.rhs, expected.rhs) << c.name << ", " << lanes << " lanes";
      EXPECT_EQ(run.out.shifted_rhs, expected.shifted_rhs) << c.name << ", " << lanes << " lanes";
    }
  }
}

TEST_F(EquationSumLanes, RowsOfManyTermsGiveTheSameBitsOnAnyNumberOfLanes) {
  // 120,000 random columns: too wide for the band, so the fixed rows' terms past the corner are
  // logged, tens of thousands a row, and summed through the dense row; the random rows' few
  // are sorted. The lanes split the fixed rows among them.
  const std::int32_t p = 40;
  const std::int32_t q = 120000;
  const std::int32_t n = p + q;
  ASSERT_GT(static_cast<std::int64_t>(p) * (n - LeadingCorner::kLargestOrder), EquationSums::kLargestBand);
  const TestRecords records = make_records(p, q, 40000, 51);
  const std::vector<std::uint8_t> mask;
  const RelativeBlockMap blocks;
  const SummedEquations expected = sum_one_by_one(n, p, records, mask, blocks);
  EXPECT_GT(expected.rows.starts[1], 50000);  // the intercept's row reaches most random columns
  EXPECT_EQ(expected.rows.starts, expected.inserted.starts);
  EXPECT_EQ(expected.rows.columns, expected.inserted.columns);
  EXPECT_EQ(expected.rows.values, expected.inserted.values);
  for (const std::int32_t lanes : {2, 3, 8}) {
    LaneRun run{n, p, lanes, &records, &mask, &blocks, {}};
    g_lane_run = &run;
    EXPECT_EQ(run_step(&sum_in_lanes).status, 0) << lanes << " lanes";
    g_lane_run = nullptr;
    EXPECT_EQ(run.lanes_in_use, lanes);
    EXPECT_EQ(run.out.rows.starts, expected.rows.starts) << lanes << " lanes";
    EXPECT_EQ(run.out.rows.columns, expected.rows.columns) << lanes << " lanes";
    EXPECT_EQ(run.out.rows.values, expected.rows.values) << lanes << " lanes";
    EXPECT_EQ(run.out.rhs, expected.rhs) << lanes << " lanes";
    EXPECT_EQ(run.out.shifted_rhs, expected.shifted_rhs) << lanes << " lanes";
  }
}

// Records of `fixed_dense` fixed columns every record has (the intercept and covariates), one
// of `levels` class levels after them, `random_dense` random coefficients every record has and
// one of `levels` random levels after those; every 13th record lacks covariate 5, so that the
// panels holding one have one dense column fewer.
TestRecords make_dense_records(std::int32_t fixed_dense, std::int32_t random_dense, std::int32_t levels, int count,
                               bool unit_weights, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::uniform_int_distribution<std::int32_t> level(0, levels - 1);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  const std::int32_t p = fixed_dense + levels;
  TestRecords r;
  for (int i = 0; i < count; ++i) {
    std::vector<std::int32_t> cols;
    std::vector<double> x;
    for (std::int32_t j = 0; j < fixed_dense; ++j) {
      if (j == 5 && i % 13 == 0) continue;
      cols.push_back(j);
      x.push_back(j == 0 ? 1.0 : value(generator));
    }
    cols.push_back(fixed_dense + level(generator));
    x.push_back(1.0);
    for (std::int32_t j = 0; j < random_dense; ++j) {
      cols.push_back(p + j);
      x.push_back(value(generator));
    }
    cols.push_back(p + random_dense + level(generator));
    x.push_back(1.0);
    r.columns.push_back(cols);
    r.values.push_back(x);
    r.responses.push_back(value(generator));
    r.weights.push_back(unit_weights ? 1.0 : 0.5 + 0.25 * (i % 5));
  }
  return r;
}

TEST_F(EquationSumLanes, PanelsOfDenseColumnsGiveTheDenseSumsOnAnyNumberOfLanes) {
  // Shapes around the panel's records and its fewest dense columns, and dense columns fixed and
  // random past the leading corner, with and without weights, a mask and the relative-factor
  // form's block places. The pattern must be every pair of entering columns some record has
  // (with the block places and every diagonal), the values X'WX and X'Wy in long double, and
  // the bits the same on one lane and on three.
  const std::int64_t panel = EquationRecordSummer::kPanelRecords;
  const std::int32_t least = EquationRecordSummer::kLeastPanelColumns;
  struct Case {
    const char* name;
    std::int32_t fixed_dense, random_dense;
    int count;
    bool unit_weights;
    bool mask;    // every third of the random columns off, from the second
    bool blocks;  // the random columns in blocks of two
    std::int64_t batch_records;
  };
  const Case cases[] = {
      {"fewer dense columns than a panel takes", least - 2, 0, static_cast<int>(panel) + 1, false, false, false, kBatchRecords},
      {"the fewest dense columns, a panel short of a record", least - 1, 0, static_cast<int>(panel) - 1, false, false, false, kBatchRecords},
      {"the fewest dense columns, one panel", least - 1, 0, static_cast<int>(panel), true, false, false, kBatchRecords},
      {"a panel and one record", 20, least, static_cast<int>(panel) + 1, false, false, false, kBatchRecords},
      {"fixed and random columns past the corner, in batches of 200", 300, 250, 300, false, false, false, 200},
      {"unit weights, a mask", 40, 60, 2 * static_cast<int>(panel) + 3, true, true, false, kBatchRecords},
      // The last dense random column's block mate is a masked level: only the block places reach it.
      {"blocks of two, a mask", 40, 61, 2 * static_cast<int>(panel) + 3, false, true, true, kBatchRecords},
  };
  const std::int32_t levels = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t p = c.fixed_dense + levels;
    const std::int32_t q = c.random_dense + levels;
    const std::int32_t n = p + q;
    const TestRecords records = make_dense_records(c.fixed_dense, c.random_dense, levels, c.count, c.unit_weights, 70);
    std::vector<std::uint8_t> mask;
    if (c.mask) {
      mask.assign(static_cast<std::size_t>(q), 1);
      for (std::int32_t j = 1; j < q; j += 3) mask[static_cast<std::size_t>(j)] = 0;
    }
    RelativeBlockMap blocks;
    if (c.blocks) {
      blocks.first.assign(static_cast<std::size_t>(n), -1);
      blocks.order.assign(static_cast<std::size_t>(n), 0);
      for (std::int32_t j = p; j + 1 < n; j += 2) {
        blocks.first[static_cast<std::size_t>(j)] = blocks.first[static_cast<std::size_t>(j) + 1] = j;
        blocks.order[static_cast<std::size_t>(j)] = blocks.order[static_cast<std::size_t>(j) + 1] = 2;
      }
    }
    const auto block_of = [&](std::int32_t x, std::int32_t* lo, std::int32_t* hi) {
      const std::int32_t f = blocks.empty() ? -1 : blocks.first[static_cast<std::size_t>(x)];
      *lo = f < 0 ? x : f;
      *hi = f < 0 ? x + 1 : f + blocks.order[static_cast<std::size_t>(x)];
    };
    // The reference: X'WX's upper triangle in long double, the sums of its terms' sizes and the
    // positions that must be present; X'Wy the same way.
    const auto at = [n](std::int32_t a, std::int32_t b) { return static_cast<std::size_t>(a) * n + b; };
    std::vector<long double> xwx(static_cast<std::size_t>(n) * n, 0.0L), size(xwx.size(), 0.0L);
    std::vector<std::uint8_t> present(xwx.size(), 0);
    std::vector<long double> xwy(static_cast<std::size_t>(n), 0.0L), y_size(xwy.size(), 0.0L);
    for (std::int32_t a = 0; a < n; ++a) present[at(a, a)] = 1;
    for (int i = 0; i < c.count; ++i) {
      const std::vector<std::int32_t>& col = records.columns[static_cast<std::size_t>(i)];
      const std::vector<double>& x = records.values[static_cast<std::size_t>(i)];
      for (std::size_t k = 0; k < col.size(); ++k) {
        if (!enters(col[k], p, mask)) continue;
        const long double wa = static_cast<long double>(records.weights[static_cast<std::size_t>(i)]) * x[k];
        xwy[col[k]] += wa * records.responses[static_cast<std::size_t>(i)];
        y_size[col[k]] += std::fabs(wa * records.responses[static_cast<std::size_t>(i)]);
        for (std::size_t l = k; l < col.size(); ++l) {
          if (!enters(col[l], p, mask)) continue;
          xwx[at(col[k], col[l])] += wa * x[l];
          size[at(col[k], col[l])] += std::fabs(wa * x[l]);
          std::int32_t a0, a1, b0, b1;
          block_of(col[k], &a0, &a1);
          block_of(col[l], &b0, &b1);
          for (std::int32_t u = a0; u < a1; ++u)
            for (std::int32_t v = b0; v < b1; ++v) present[at(std::min(u, v), std::max(u, v))] = 1;
        }
      }
    }
    std::vector<SummedEquations> runs;
    for (const std::int32_t lanes : {1, 3}) {
      LaneRun run{n, p, lanes, &records, &mask, &blocks, {}, 0, c.batch_records};
      g_lane_run = &run;
      EXPECT_EQ(run_step(&sum_in_lanes).status, 0) << lanes << " lanes";
      g_lane_run = nullptr;
      runs.push_back(run.out);
    }
    const LoadedRows& rows = runs[0].rows;
    ASSERT_EQ(rows.starts.size(), static_cast<std::size_t>(n) + 1);
    std::int64_t wrong = 0;
    for (std::int32_t a = 0; a < n; ++a) {
      std::int64_t k = rows.starts[a];
      for (std::int32_t b = a; b < n; ++b) {
        if (!present[at(a, b)]) continue;
        const bool right = k < rows.starts[a + 1] && rows.columns[static_cast<std::size_t>(k)] == static_cast<std::uint32_t>(b) &&
                           std::fabs(rows.values[static_cast<std::size_t>(k)] - xwx[at(a, b)]) <= 1e-14L * size[at(a, b)];
        if (!right && wrong++ == 0) ADD_FAILURE() << "(" << a << ", " << b << ")";
        ++k;
      }
      if (k != rows.starts[a + 1] && wrong++ == 0) ADD_FAILURE() << "row " << a << " holds positions no record reaches";
      if (std::fabs(runs[0].rhs[a] - xwy[a]) > 1e-14L * y_size[a] && wrong++ == 0) ADD_FAILURE() << "rhs " << a;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(runs[1].rows.starts, rows.starts) << "3 lanes";
    EXPECT_EQ(runs[1].rows.columns, rows.columns) << "3 lanes";
    EXPECT_EQ(runs[1].rows.values, rows.values) << "3 lanes";
    EXPECT_EQ(runs[1].rhs, runs[0].rhs) << "3 lanes";
    EXPECT_EQ(runs[1].shifted_rhs, runs[0].shifted_rhs) << "3 lanes";
  }
}

TEST(EquationSums, ManyDenseColumnsGiveTheDenseSumsInMemoryBoundedByTheEquations) {
  // An intercept and 799 dense covariates over a few records, as fixed effects (p = n) and as
  // random ones (p = 1): every pair of columns takes a term at every record, most of them past
  // the leading corner. C and rhs must be X'WX and X'Wy (in long double), every position
  // present; and the memory the sums hold once every record is in (before the finish) must stay
  // within three dense triangles of C, the row sums' fold buffer and the records, at 10
  // records as at 40.
  const std::int32_t n = 800;
  ASSERT_GT(n, LeadingCorner::kLargestOrder + 256);
  const std::int64_t triangle = static_cast<std::int64_t>(n) * (n + 1) / 2 * 8;
  struct Case {
    const char* name;
    std::int32_t p;
  };
  for (const Case c : {Case{"fixed", n}, Case{"random", 1}}) {
    for (const int count : {10, 40}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(count) + " records");
      std::mt19937_64 generator(60 + count);
      std::uniform_real_distribution<double> value(-2.0, 2.0);
      std::vector<std::int32_t> columns(static_cast<std::size_t>(n));
      for (std::int32_t j = 0; j < n; ++j) columns[static_cast<std::size_t>(j)] = j;
      std::vector<std::vector<double>> x(static_cast<std::size_t>(count), std::vector<double>(static_cast<std::size_t>(n)));
      std::vector<double> y(static_cast<std::size_t>(count)), w(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) {
        x[i][0] = 1.0;
        for (std::int32_t j = 1; j < n; ++j) x[i][j] = value(generator);
        y[i] = value(generator);
        w[i] = 0.5 + 0.25 * (i % 5);
      }

      LoadedRows rows;
      std::vector<double> rhs(static_cast<std::size_t>(n), 0.0);
      std::int64_t held = 0;
      {
        const std::int64_t before = allocated_bytes();
        EquationSums sums(n, c.p, count);
        const std::vector<std::uint8_t> mask;
        const RelativeBlockMap blocks;
        EquationRecordSummer summer(sums, mask, c.p, blocks, rhs.data());
        EquationRecordBatch batch;
        for (int i = 0; i < count; ++i) batch.add(columns.data(), x[i].data(), n, y[i], w[i]);
        summer.add(batch);
        held = allocated_bytes() - before;
        finish_into(summer, n, rows);
      }
      const std::int64_t records_bytes = static_cast<std::int64_t>(count) * n * 12;
      EXPECT_LE(held, 3 * triangle + 16 * RowTermSums::kFoldTerms + 2 * records_bytes);

      // X'WX's upper triangle by rows and X'Wy in long double, with the sums of the terms' sizes.
      std::vector<long double> xwx(static_cast<std::size_t>(n) * (n + 1) / 2, 0.0L), size(xwx.size(), 0.0L);
      std::vector<long double> xwy(static_cast<std::size_t>(n), 0.0L), y_size(xwy.size(), 0.0L);
      for (int i = 0; i < count; ++i) {
        std::size_t at = 0;
        for (std::int32_t a = 0; a < n; ++a) {
          const long double wa = static_cast<long double>(w[i]) * x[i][a];
          xwy[a] += wa * y[i];
          y_size[a] += std::fabs(wa * y[i]);
          for (std::int32_t b = a; b < n; ++b, ++at) {
            xwx[at] += wa * x[i][b];
            size[at] += std::fabs(wa * x[i][b]);
          }
        }
      }
      ASSERT_EQ(rows.starts.size(), static_cast<std::size_t>(n) + 1);
      std::int64_t wrong = 0;
      std::size_t at = 0;
      for (std::int32_t a = 0; a < n; ++a) {
        ASSERT_EQ(rows.starts[a + 1] - rows.starts[a], n - a) << "row " << a;
        for (std::int32_t b = a; b < n; ++b, ++at) {
          const auto k = static_cast<std::size_t>(rows.starts[a] + (b - a));
          const bool right = rows.columns[k] == static_cast<std::uint32_t>(b) &&
                             std::fabs(rows.values[k] - xwx[at]) <= 1e-14L * size[at];
          if (!right && wrong++ == 0) ADD_FAILURE() << "(" << a << ", " << b << "): " << rows.values[k];
        }
        if (std::fabs(rhs[a] - xwy[a]) > 1e-14L * y_size[a] && wrong++ == 0) ADD_FAILURE() << "rhs " << a;
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// Lanes each read every record and own runs of rows, so they gain only where the work of the
// rows can be shared out. Records of a random intercept (an intercept, a covariate and a level)
// put half their terms in the intercept's row: on any number of threads one lane sums them, on
// the step's thread. Crossed random effects (an intercept, a condition, a subject and an item)
// put most of their work in the subjects' rows, logged against the items: two lanes cannot
// share it out, four and eight can. Either way the bits are those of one record after another.
TEST_F(EquationSumLanes, LanesAreUsedOnlyWhereTheBusiestDoesAtMostFiveEighthsOfTheWork) {
  struct Shape {
    const char* name;
    std::int32_t p, q;
    std::vector<std::int32_t> lanes, in_use;
  };
  const Shape shapes[] = {{"random intercept", 2, 15000, {2, 4, 8}, {1, 1, 1}},
                          {"crossed subjects and items", 3, 20500, {2, 4, 8}, {1, 4, 8}}};
  for (const Shape& shape : shapes) {
    const std::int32_t n = shape.p + shape.q;
    std::mt19937_64 generator(53);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    TestRecords records;
    for (int i = 0; i < 40000; ++i) {
      std::vector<std::int32_t> cols;
      std::vector<double> x;
      if (shape.p == 2) {
        cols = {0, 1, shape.p + i % shape.q};  // levels in the order of the rows, as a sorted file gives them
        x = {1.0, value(generator), 1.0};
      } else {
        const auto subject = static_cast<std::int32_t>(generator() % 20000);
        const auto item = static_cast<std::int32_t>(generator() % 500);
        cols = {0, 1 + item % 2, shape.p + subject, shape.p + 20000 + item};
        x = {1.0, 1.0, 1.0, 1.0};
      }
      records.columns.push_back(cols);
      records.values.push_back(x);
      records.responses.push_back(value(generator));
      records.weights.push_back(1.0);
    }
    const std::vector<std::uint8_t> mask;
    const RelativeBlockMap blocks;
    const SummedEquations expected = sum_one_by_one(n, shape.p, records, mask, blocks);
    for (std::size_t k = 0; k < shape.lanes.size(); ++k) {
      const std::int32_t lanes = shape.lanes[k];
      LaneRun run{n, shape.p, lanes, &records, &mask, &blocks, {}};
      g_lane_run = &run;
      EXPECT_EQ(run_step(&sum_in_lanes).status, 0) << shape.name << ", " << lanes << " lanes";
      g_lane_run = nullptr;
      EXPECT_EQ(run.lanes_in_use, shape.in_use[k]) << shape.name << ", " << lanes << " lanes";
      EXPECT_EQ(run.out.rows.starts, expected.rows.starts) << shape.name << ", " << lanes << " lanes";
      EXPECT_EQ(run.out.rows.columns, expected.rows.columns) << shape.name << ", " << lanes << " lanes";
      EXPECT_EQ(run.out.rows.values, expected.rows.values) << shape.name << ", " << lanes << " lanes";
      EXPECT_EQ(run.out.rhs, expected.rhs) << shape.name << ", " << lanes << " lanes";
    }
  }
}

}  // namespace
