// R blocks of the REPEATED structures (VC, UN, CHOL, AR(1)) in both scales, per group, with
// their inverses and log-determinants against the dense LAPACK oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dense_oracle.h"
#include "mme/r_blocks.h"

namespace {

// Checks R blocks group by group against dense matrices computed separately. cases() supplies the
// parameters and the expected blocks, lay_out() turns a case into a parameter layout, and the main
// test forms each packed block, compares it, inverts it in place and compares again. Two smaller
// tests cover a buffer with old contents and a layout without a REPEATED structure.
struct RCase {
  std::string name;
  std::int32_t type;
  int order;
  int groups;
  bool noprofile;
  std::vector<double> params;  // the whole vector: one RANDOM VC parameter first
  RBlockScale scale;
  // Handed to form_r_block apart from params. Without noprofile it equals the last entry of
  // params; with noprofile it must not reach the block, which is why one case sets 100.0 beside
  // variances of 2.0 and 0.5.
  double residual;
  std::vector<Square> expected;  // one per group
};

// The RANDOM effect U takes parameter 0, so the REPEATED parameters start at index 1, and a block
// read from the wrong offset would pick up the 9.0. A failed layout is recorded with EXPECT_EQ
// because gtest's ASSERT macros need a function returning void.
CovParameterLayout lay_out(const RCase& c) {
  CovTermRequest u;
  u.effect_columns = {1};
  u.effect_names = {"U"};
  RepeatedRequest rep;
  rep.cov_type = c.type;
  rep.band = c.type == kCovUn || c.type == kCovChol ? kUnlimitedBand : 1;
  rep.block_order = c.order;
  rep.effect_name = "Time";
  rep.group_count = c.groups;
  CovParameterLayout layout;
  EXPECT_EQ(lay_out_cov_parameters({u}, &rep, c.noprofile, false, &layout), LayoutStatus::ok);
  return layout;
}

std::vector<RCase> cases() {
  // With a residual of 2.5 the profiled VC block has 1.0 on its diagonal and the absolute one 2.5.
  // In un_first_column_only the factor is nonzero only in its first column (2, 1, -0.5), so the
  // product has rank 1.
  std::vector<RCase> out = {
      {"vc_profiled", kCovVc, 3, 1, false, {9.0, 2.5}, RBlockScale::profiled, 2.5,
       {scaled_identity(3, 1.0)}},
      {"vc_absolute", kCovVc, 3, 1, false, {9.0, 2.5}, RBlockScale::absolute, 2.5,
       {scaled_identity(3, 2.5)}},
      {"vc_groups", kCovVc, 2, 2, true, {9.0, 1.5, 0.25}, RBlockScale::profiled, 0.0,
       {scaled_identity(2, 1.5), scaled_identity(2, 0.25)}},
      {"un_first_column_only", kCovUn, 3, 1, true, {9.0, 2.0, 1.0, 0.0, -0.5, 0.0, 0.0},
       RBlockScale::profiled, 0.0, {factor_product(3, {2.0, 1.0, 0.0, -0.5, 0.0, 0.0})}},
      {"chol_groups", kCovChol, 2, 2, true, {9.0, 1.0, 0.3, 0.9, 2.0, -0.7, 0.5},
       RBlockScale::absolute, 4.0, {factor_product(2, {1.0, 0.3, 0.9}), factor_product(2, {2.0, -0.7, 0.5})}},
  };
  // Without noprofile the correlation comes before the residual, as in 0.45, 3.0; with noprofile
  // each group brings its own variance and then its correlation. Order 1 covers a block with no
  // off-diagonal entry.
  for (int n = 1; n <= 6; ++n) {
    const std::string s = std::to_string(n);
    out.push_back({"ar1_profiled_n" + s, kCovAr, n, 1, false, {9.0, 0.45, 3.0},
                   RBlockScale::profiled, 3.0, {ar1_matrix(n, 1.0, 0.45)}});
    out.push_back({"ar1_absolute_n" + s, kCovAr, n, 1, false, {9.0, -0.6, 3.0},
                   RBlockScale::absolute, 3.0, {ar1_matrix(n, 3.0, -0.6)}});
    out.push_back({"ar1_noprofile_groups_n" + s, kCovAr, n, 2, true, {9.0, 2.0, 0.7, 0.5, -0.3},
                   RBlockScale::absolute, 100.0,
                   {ar1_matrix(n, 2.0, 0.7), ar1_matrix(n, 0.5, -0.3)}});
  }
  return out;
}

TEST(RBlocks, EveryStructureScaleAndGroup) {
  for (const RCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const CovParameterLayout layout = lay_out(c);
    const int n = c.order;
    for (int g = 0; g < c.groups; ++g) {
      SCOPED_TRACE(g);
      // Packed lower triangle, 6 entries for order 3. The -99.0 fill exposes an entry that was not
      // written.
      std::vector<double> block(static_cast<size_t>(n * (n + 1) / 2), -99.0);
      ASSERT_TRUE(form_r_block(layout, c.params.data(), g, c.scale, c.residual, block.data()));
      EXPECT_LT(relative_gap(unpack_lower(block.data(), n), c.expected[g]), 1e-14);

      const bool singular = c.name == "un_first_column_only";
      // The inverse overwrites block, so the comparison with the expected matrix has to come
      // before this call.
      const BlockInverse inv = invert_r_block(block.data(), n, 1.110223024625157e-12);
      const DenseInverse want =
          singular ? invert_without(c.expected[g], n, {1, 2}) : invert_spd(c.expected[g], n);
      EXPECT_EQ(inv.status, singular ? BlockStatus::rank_deficient : BlockStatus::full_rank);
      EXPECT_EQ(inv.rank, singular ? 1 : n);
      EXPECT_NEAR(inv.log_det, want.log_det, 1e-11);
      EXPECT_LT(relative_gap(unpack_lower(block.data(), n), want.inverse), 1e-10);
    }
  }
}

TEST(RBlocks, InvertedBlockIsFormedAfresh) {
  RCase c{"vc", kCovVc, 4, 1, false, {9.0, 2.0}, RBlockScale::profiled, 2.0, {}};
  const CovParameterLayout layout = lay_out(c);
  std::vector<double> block(10, 5.0);  // leftovers of an earlier inversion everywhere
  ASSERT_TRUE(form_r_block(layout, c.params.data(), 0, c.scale, c.residual, block.data()));
  EXPECT_EQ(unpack_lower(block.data(), 4), scaled_identity(4, 1.0));
}

TEST(RBlocks, NoBlockWithoutRepeated) {
  CovParameterLayout layout;
  CovTermRequest u;
  u.effect_columns = {1};
  u.effect_names = {"U"};
  ASSERT_EQ(lay_out_cov_parameters({u}, nullptr, false, false, &layout), LayoutStatus::ok);
  double block[1] = {7.0};
  const double params[2] = {1.0, 1.0};
  // Without a REPEATED structure the call returns false and must leave the caller's 7.0 in place.
  EXPECT_FALSE(form_r_block(layout, params, 0, RBlockScale::profiled, 1.0, block));
  EXPECT_EQ(block[0], 7.0);
}

}  // namespace
