// The layout's counts and a point's G-block sums as the procedure state holds them.
#include <gtest/gtest.h>

#include "mme/cov_layout_state.h"
#include "state/proc_state.h"

namespace {

// Copies the counts of a parameter layout and the sums of the G blocks into the procedure state
// and checks each stored field. UN on two columns gives 3 random parameters and AR adds 2, so the
// total is 5 either way; NOPROFILE moves the residual index from 4 to 3 and raises the optimized
// count from 4 to 5.
TEST(CovLayoutState, CountsOfProfiledAndNoprofileLayouts) {
  CovTermRequest un;
  un.cov_type = kCovUn;
  un.band = kUnlimitedBand;
  un.effect_columns = {2};
  un.effect_names = {"A"};
  RepeatedRequest ar;
  ar.cov_type = kCovAr;
  ar.block_order = 3;
  ar.effect_name = "Time";
  const struct {
    bool noprofile;
    std::int32_t total, random, repeated, residual, derivatives;
  } rows[] = {{false, 5, 3, 2, 4, 4}, {true, 5, 3, 2, 3, 5}};
  for (const auto& r : rows) {
    CovParameterLayout layout;
    ASSERT_EQ(lay_out_cov_parameters({un}, &ar, r.noprofile, false, &layout), LayoutStatus::ok);
    ProcState state{};
    store_cov_parameter_counts(state.work, layout);
    EXPECT_EQ(state.work.param_count, r.total);
    EXPECT_EQ(state.work.random_param_count, r.random);
    EXPECT_EQ(state.work.repeated_param_count, r.repeated);
    EXPECT_EQ(state.work.residual_param_index, r.residual);
    EXPECT_EQ(state.work.optimized_param_count, r.derivatives);
  }
}

TEST(CovLayoutState, RankBeyondThirtyTwoBitsIsRefused) {
  ProcState state{};
  state.work.rank_g = 7;
  GBlockTotals totals;
  totals.log_det = 2.5;
  // Larger than 2147483647, the top of a signed 32-bit integer, although the 64-bit total holds
  // it.
  totals.rank = 3000000000LL;
  EXPECT_FALSE(store_g_block_totals(state.work, state.results, totals));
  // A refused total must leave the earlier rank in place, which is why the state starts at 7 and
  // not at zero.
  EXPECT_EQ(state.work.rank_g, 7);
  totals.rank = 12;
  EXPECT_TRUE(store_g_block_totals(state.work, state.results, totals));
  EXPECT_EQ(state.work.rank_g, 12);
  EXPECT_EQ(state.results.fit_sums.logdet_g, 2.5);
}

}  // namespace
