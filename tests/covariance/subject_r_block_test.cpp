// A subject's R block over the levels its records carry, against the rows and columns of the
// dense group block, and its inverse against LAPACK.
#include <gtest/gtest.h>

#include <string>

#include "dense_oracle.h"
#include "mme/r_blocks.h"
#include "mme/subject_r_block.h"

namespace {

// Cuts a subject's block out of a packed group block and checks it entry by entry, then checks its
// inverse. The first test runs level lists that are complete, swapped, incomplete or a single
// level; the second confirms that a level outside the block is refused without touching the
// output.
TEST(SubjectRBlock, RestrictedToTheSubjectsLevelsInRecordOrder) {
  const int n = 5;
  const Square group = ar1_matrix(n, 2.0, 0.6);
  std::vector<double> packed(15);
  // Row i, column k of the lower triangle sits at i(i+1)/2 + k, so (3, 1) is entry 7.
  for (int i = 0; i < n; ++i)
    for (int k = 0; k <= i; ++k) packed[i * (i + 1) / 2 + k] = group[i * n + k];
  const struct {
    std::string name;
    std::vector<std::int32_t> levels;
    // True only if the list is exactly 0 to n-1 in sequence; {0, 1, 2} out of five levels is not
    // enough.
    bool in_order;
  } rows[] = {
      {"complete_in_order", {0, 1, 2, 3, 4}, true},
      {"complete_two_swapped", {0, 2, 1, 3, 4}, false},
      {"incomplete", {3, 0, 4}, false},
      {"one_observation", {2}, false},
      {"leading_levels_only", {0, 1, 2}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int t = static_cast<int>(r.levels.size());
    EXPECT_EQ(covers_levels_in_order(r.levels.data(), t, n), r.in_order);
    std::vector<double> block(static_cast<size_t>(t * (t + 1) / 2));
    ASSERT_TRUE(restrict_r_block(packed.data(), n, r.levels.data(), t, block.data()));
    Square want(static_cast<size_t>(t * t));
    // Rows and columns follow record order: for {3, 0, 4}, entry (0, 1) is group row 3, column 0.
    for (int j = 0; j < t; ++j)
      for (int k = 0; k < t; ++k) want[j * t + k] = group[r.levels[j] * n + r.levels[k]];
    EXPECT_EQ(unpack_lower(block.data(), t), want);
    const DenseInverse inv = invert_spd(want, t);
    const BlockInverse got = invert_r_block(block.data(), t, 1e-12);
    EXPECT_EQ(got.rank, t);
    EXPECT_NEAR(got.log_det, inv.log_det, 1e-12);
    EXPECT_LT(relative_gap(unpack_lower(block.data(), t), inv.inverse), 1e-12);
  }
}

TEST(SubjectRBlock, LevelOutsideTheBlockIsRefused) {
  const std::vector<double> packed = {1.0, 0.5, 1.0};
  // An order of 2 allows levels 0 and 1. In {0, 2} the first level is valid, yet nothing may be
  // written.
  for (std::vector<std::int32_t> levels : {std::vector<std::int32_t>{0, 2}, {-1}}) {
    std::vector<double> out(3, 7.0);
    EXPECT_FALSE(restrict_r_block(packed.data(), 2, levels.data(),
                                  static_cast<std::int32_t>(levels.size()), out.data()));
    EXPECT_EQ(out, (std::vector<double>{7.0, 7.0, 7.0}));
  }
}

}  // namespace
