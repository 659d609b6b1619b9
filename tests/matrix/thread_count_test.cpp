// The sparse factorization, its solves and its selected inverse give the same numbers, bit for
// bit, on one thread and on several, on equations large enough for their threaded paths
// (crossed random factors with a dense tail of 200 columns; and with the items within
// departments, a third random factor, whose fill leaves many inner sparse columns below a
// nearly full tail); and a refactorization with new values gives what a first factorization
// of those values gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "matrix_body.h"
#include "matrix_fixture.h"
#include "qor/host/host.h"

namespace qor::matrix::testing {
namespace {

constexpr int kFixed = 3, kSubjects = 2000;

// Subjects each see `per_subject` of the items, drawn evenly or (skewed) with the later items
// rarer; the items lie within `departments` (0: none).
struct Design {
  const char* name;
  int items, per_subject, departments;
  bool skewed;
  int order() const { return kFixed + kSubjects + items + departments; }
};

struct Results {
  int32_t rank = 0;
  double log_determinant = 0.0;
  std::vector<double> solutions, diagonal, selected;
};

class ThreadCount : public MatrixTest {
 protected:
  void SetUp() override {
    std::string error;
    rt_ = host_create_runtime(HostConfig{}, &error);
    ASSERT_NE(rt_, nullptr) << error;
    MatrixTest::SetUp();
  }
  void TearDown() override {
    MatrixTest::TearDown();
    host_destroy_runtime(rt_);
  }

  void use_cpus(const char* count) {
    std::string error;
    ASSERT_TRUE(host_set_option(rt_, "CPUCOUNT", count, &error)) << error;
  }

  // Mixed-model equations of records that each see an intercept, a covariate, a column
  // aliased with the intercept, one subject, one of the items and that item's department.
  MatrixObject* equations(const Design& d) {
    MatrixObject* c = create_sparse(d.order());
    c->fixed_columns = kFixed;
    uint64_t state = 12345;
    auto next = [&] { return state = state * 6364136223846793005ULL + 1442695040888963407ULL; };
    for (int s = 0; s < kSubjects; ++s) {
      for (int r = 0; r < d.per_subject; ++r) {
        const uint64_t draw = next();
        const double u = static_cast<double>(draw >> 11) * 0x1.0p-53;
        const int item = d.skewed ? static_cast<int>(u * u * d.items) : static_cast<int>((draw >> 33) % d.items);
        const int cols[6] = {0, 1, 2, kFixed + s, kFixed + kSubjects + item,
                             d.departments > 0 ? kFixed + kSubjects + d.items + item % d.departments : -1};
        const double vals[6] = {1.0, static_cast<double>(next() >> 11) * 0x1.0p-53 - 0.5, 2.0,
                                1.0, 1.0, 1.0};
        const int used = d.departments > 0 ? 6 : 5;
        for (int a = 0; a < used; ++a) {
          for (int b = a; b < used; ++b) {
            const int i = std::min(cols[a], cols[b]), j = std::max(cols[a], cols[b]);
            c->methods->mx_add_element(c, i, j, vals[a] * vals[b], 1);
          }
        }
      }
    }
    EXPECT_EQ(c->methods->mx_finish(c, host_missing()), 0);
    return c;
  }

  static void set_ratio(MatrixObject* c, const std::vector<double>& zz, double ratio) {
    for (int k = kFixed; k < c->order; ++k) c->values[c->row_starts[k]] = zz[k - kFixed] + ratio;
    c->state = abi::kMatrixStateRefactor;
  }

  static Results evaluate(MatrixObject* c) {
    Results r;
    const int order = c->order;
    std::vector<double> rhs(3 * static_cast<size_t>(order));
    for (size_t k = 0; k < rhs.size(); ++k) rhs[k] = static_cast<double>(k % 17) - 8.0;
    r.solutions.resize(rhs.size());
    EXPECT_EQ(c->methods->mx_solve(c, rhs.data(), r.solutions.data(), 3), 0);
    r.rank = c->rank;
    r.log_determinant = c->log_determinant;
    r.diagonal.resize(order);
    EXPECT_EQ(c->methods->mx_inverse_diagonal(c, r.diagonal.data()), 0);
    r.selected.resize(static_cast<size_t>(c->value_count));
    EXPECT_EQ(c->methods->mx_selected_inverse(c, r.selected.data()), 0);
    return r;
  }

  HostRuntime* rt_ = nullptr;
};

void expect_same_bits(const Results& a, const Results& b) {
  EXPECT_EQ(a.rank, b.rank);
  EXPECT_EQ(std::memcmp(&a.log_determinant, &b.log_determinant, sizeof(double)), 0);
  auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
  };
  EXPECT_TRUE(same(a.solutions, b.solutions));
  EXPECT_TRUE(same(a.diagonal, b.diagonal));
  EXPECT_TRUE(same(a.selected, b.selected));
}

TEST_F(ThreadCount, ResultsDoNotDependOnTheThreads) {
  for (const Design& d : {Design{"crossed", 200, 40, 0, false}, Design{"items_within_departments", 640, 24, 12, true}}) {
    SCOPED_TRACE(d.name);
    const int order = d.order();
    std::vector<Results> results;
    for (const char* cpus : {"1", "4"}) {
      use_cpus(cpus);
      MatrixObject* c = equations(d);
      std::vector<double> zz(order - kFixed);
      for (int k = kFixed; k < order; ++k) zz[k - kFixed] = c->values[c->row_starts[k]];
      set_ratio(c, zz, 0.75);
      results.push_back(evaluate(c));
      // Values written again: the second factorization puts its entries where the first found
      // their places; a fresh object must agree with it.
      set_ratio(c, zz, 2.5);
      results.push_back(evaluate(c));
      MatrixObject* fresh = equations(d);
      set_ratio(fresh, zz, 2.5);
      results.push_back(evaluate(fresh));
    }
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0].rank, order - 1);  // the third fixed column is twice the first
    EXPECT_TRUE(std::isfinite(results[0].log_determinant));
    expect_same_bits(results[1], results[2]);  // one thread: refactored and fresh
    expect_same_bits(results[0], results[3]);  // one thread against four
    expect_same_bits(results[1], results[4]);
    expect_same_bits(results[4], results[5]);
  }
}

// On threads the tail's rows go in batches that hold a bounded part of their lists at a time:
// with batches of a few rows (and one of the fixed columns' long rows, a row per thread at
// least), the numbers are those of one thread, and the lists the factor keeps hold no more than
// a batch.
TEST_F(ThreadCount, TailRowsInBatchesGiveTheSameNumbers) {
  const Design d{"crossed", 200, 40, 0, false};
  const int order = d.order();
  use_cpus("1");
  MatrixObject* one = equations(d);
  std::vector<double> zz(order - kFixed);
  for (int k = kFixed; k < order; ++k) zz[k - kFixed] = one->values[one->row_starts[k]];
  set_ratio(one, zz, 0.75);
  const Results expected = evaluate(one);
  use_cpus("4");
  constexpr int64_t kBatchEntries = 2000;  // about five of the items' rows of some 400 subjects
  const int64_t before = set_tail_batch_entries(kBatchEntries);
  MatrixObject* c = equations(d);
  set_ratio(c, zz, 0.75);
  const Results batched = evaluate(c);
  set_tail_batch_entries(before);
  expect_same_bits(expected, batched);
  const LdlFactor& factor = body_of(c)->factor;
  // A batch ends once it holds kBatchEntries entries and a row for each of the 4 threads: at
  // most 4 rows past them, a row holding at most a column of each subject and fixed effect. The
  // whole tail's lists hold many times that.
  int64_t tail_entries = 0;
  for (const int64_t count : factor.work.tail_counts) tail_entries += count;
  const size_t held = factor.work.batch.columns.size();
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, static_cast<size_t>(kBatchEntries + 4 * (kSubjects + kFixed)));
  EXPECT_GT(tail_entries, 8 * static_cast<int64_t>(held)) << held;
}

}  // namespace
}  // namespace qor::matrix::testing
