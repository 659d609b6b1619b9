// G blocks of every RANDOM structure at t = 1..5 against the textbook matrices and their
// LAPACK inverses, singular and invalid points, and the sums over terms, groups and subjects.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dense_oracle.h"
#include "mme/g_blocks.h"

namespace {

// Checks how covariance blocks are formed, inverted and summed, with dense_oracle giving the
// expected answers. A case is laid out as a one-term layout, form_g_block writes its block from
// the parameter values, and invert_g_block then overwrites that block with its inverse and reports
// status, rank and log-determinant. The formed block must therefore be compared before it is
// inverted. The sum tests run the same steps over layouts with several groups or terms, with one
// buffer per term and group. The definiteness tests get a verdict straight from the parameters and
// pass no buffers.
struct GCase {
  std::string name;
  std::int32_t type;
  std::vector<int> effect_columns;  // their sum is t
  std::vector<double> values;       // one group's parameters
  // Left empty where the values give no covariance matrix, which makes check_case skip the
  // comparison of the formed block.
  Square expected;                  // the textbook G
  // Zero-based rows of the block. Their number is also the rank the block is expected to lose.
  std::vector<int> dropped;         // pivots a generalized inverse drops
  BlockStatus status = BlockStatus::full_rank;
};

// Lays out a single RANDOM term with no REPEATED structure. The layout is checked with EXPECT
// because an ASSERT cannot be used in a function that returns a value; if no term was laid out,
// at(0) throws.
CovTermLayout lay_out_one(std::int32_t type, const std::vector<int>& columns, int groups = 1,
                          int subjects = 1) {
  CovTermRequest request;
  request.cov_type = type;
  // UN and CHOL need the unlimited band to keep their whole factor. A band of 1 leaves a Toeplitz
  // block only its diagonal, which is why the toep cases pass one value and expect a scaled
  // identity.
  request.band = type == kCovUn || type == kCovChol ? kUnlimitedBand : 1;
  request.effect_columns = columns;
  request.effect_names.assign(columns.size(), "e");
  request.group_count = groups;
  request.subject_count = subjects;
  CovParameterLayout layout;
  EXPECT_EQ(lay_out_cov_parameters({request}, nullptr, false, false, &layout), LayoutStatus::ok);
  return layout.terms.at(0);
}

// Splits t columns over one to three effects, so that blocks joining several effects are covered
// too. t indexes the table directly and must lie between 1 and 5.
std::vector<int> split_columns(int t) {
  static const std::vector<int> splits[] = {{1}, {1, 1}, {2, 1}, {1, 3}, {2, 2, 1}};
  return splits[t - 1];
}

// A lower-triangular factor with a positive diagonal, by rows.
std::vector<double> factor_values(int t, double shift) {
  std::vector<double> l;
  // With t = 3 and shift 0 the rows are (0.6), (0.3, 0.95), (0.6, 0.3, 1.3). Shift 0.9 raises the
  // diagonal to 1.5 and more and turns the entries at lags 1 and 2 negative, so both signs are
  // tried while L L' stays positive definite.
  for (int i = 0; i < t; ++i)
    for (int j = 0; j <= i; ++j) l.push_back(i == j ? 0.6 + 0.35 * i + shift : 0.3 * (i - j) - shift);
  return l;
}

// Makes a case that must invert at full rank with no pivot dropped. The values are listed in the
// order GCase declares its fields, so the two must change together.
GCase valid(std::string name, std::int32_t type, std::vector<int> columns,
            std::vector<double> values, Square expected) {
  return {std::move(name), type, std::move(columns), std::move(values), std::move(expected), {},
          BlockStatus::full_rank};
}

std::vector<GCase> valid_cases() {
  std::vector<GCase> cases;
  for (int t = 1; t <= 5; ++t) {
    const std::string n = "_t" + std::to_string(t);
    const std::vector<int> cols = split_columns(t);
    std::vector<double> vcv;
    // Each effect gets its own variance, 0.5, 2.2 and 3.9 for three effects, so a variance applied
    // to the wrong effect's columns shows up.
    for (size_t e = 0; e < cols.size(); ++e) vcv.push_back(0.5 + 1.7 * e);
    cases.push_back(valid("vc" + n, kCovVc, cols, vcv, vc_matrix(cols, vcv)));
    // Variances of 1e-6 are small but far above the singularity tolerance check_case passes, so
    // these blocks must still come out at full rank.
    cases.push_back(valid("vc_small" + n, kCovVc, cols, std::vector<double>(cols.size(), 1e-6),
                     vc_matrix(cols, std::vector<double>(cols.size(), 1e-6))));
    cases.push_back(valid("cs" + n, kCovCs, {t}, {2.0, 0.7}, cs_matrix(t, 2.0, 0.7)));
    // A CS matrix has the eigenvalue variance + t x covariance. Here that is 1.5 - 0.6 = 0.9 at
    // every order, so the negative covariance keeps the block positive definite.
    cases.push_back(valid("cs_negative" + n, kCovCs, {t}, {1.5, -0.4 * 1.5 / t},
                     cs_matrix(t, 1.5, -0.4 * 1.5 / t)));
    for (double shift : {0.0, 0.9}) {
      const std::string s = shift == 0.0 ? "" : "_b";
      cases.push_back(valid("un" + s + n, kCovUn, cols, factor_values(t, shift),
                       factor_product(t, factor_values(t, shift))));
      cases.push_back(valid("chol" + s + n, kCovChol, {t}, factor_values(t, shift),
                       factor_product(t, factor_values(t, shift))));
    }
    cases.push_back(valid("ar1" + n, kCovAr, {t}, {2.0, 0.6}, ar1_matrix(t, 2.0, 0.6)));
    cases.push_back(valid("ar1_negative" + n, kCovAr, {t}, {0.7, -0.85}, ar1_matrix(t, 0.7, -0.85)));
    // With a correlation of 0 the power at lag 0 must still count as 1, or the diagonal would
    // vanish.
    cases.push_back(valid("ar1_zero" + n, kCovAr, {t}, {3.0, 0.0}, scaled_identity(t, 3.0)));
    cases.push_back(valid("toep" + n, kCovToep, cols, {1.3}, scaled_identity(t, 1.3)));
    std::vector<double> variances;
    for (int k = 0; k < t; ++k) variances.push_back(1.0 + 0.5 * k * k);
    // A correlation common to t columns must stay above -1/(t-1). At t = 5 that limit is -0.25 and
    // this gives -0.2. One column has no such limit, and the test on t avoids dividing by zero.
    const double negative_rho = t < 2 ? -0.9 : -0.8 / (t - 1);
    // CSH and UCH are held to the same textbook matrix and take their parameters in the same
    // order, the variances first and the correlation last.
    for (int structure : {kCovCsh, kCovUch}) {
      const std::string stem = structure == kCovCsh ? "csh" : "uch";
      for (double rho : {0.4, negative_rho}) {
        std::vector<double> v = variances;
        v.push_back(rho);
        cases.push_back(valid(stem + (rho < 0 ? "_negative" : "") + n, structure, cols, v,
                         csh_matrix(variances, rho)));
      }
    }
    cases.push_back(valid("uc" + n, kCovUc, cols, {2.5, 0.3}, uc_matrix(t, 2.5, 0.3)));
    cases.push_back(valid("uc_negative" + n, kCovUc, cols, {0.4, negative_rho},
                     uc_matrix(t, 0.4, negative_rho)));
  }
  return cases;
}

// Boundary and invalid points: singular blocks and blocks that are no covariance matrix.
std::vector<GCase> boundary_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The factor's rows are (1), (0.5, 0) and (0.2, 0, 0.8). The second row of L L' is then half the
  // first, so the second pivot is zero and index 1 is the one dropped.
  const std::vector<double> zero_column = {1.0, 0.5, 0.0, 0.2, 0.0, 0.8};
  // Third row nearly a combination of the first two: its pivot is tiny against its row of
  // the factor (the diagonal of L L') though not against its column.
  const std::vector<double> near_dependent = {1e3, 1e3, 1e3, 1e3, 1e3, 1e-10};
  // A correlation of 1 makes all nine elements 2.0. The first pivot explains the whole block, so
  // rows 1 and 2 are dropped.
  const Square ar_one = ar1_matrix(3, 2.0, 1.0);
  // A pivot that vanishes means rank_deficient; a negative one or a missing value means
  // indefinite. CS with variance 1 shows the border: at t = 3 a covariance of -1/3 gives the
  // eigenvalue 1 - 3/3 = 0 and loses one pivot, while at t = 2 a covariance of -0.75 gives 1 - 1.5
  // = -0.5, which is no covariance matrix.
  return {
      {"vc_zero_variance", kCovVc, {2, 1}, {0.0, 1.5}, vc_matrix({2, 1}, {0.0, 1.5}), {0, 1},
       BlockStatus::rank_deficient},
      {"vc_negative_variance", kCovVc, {1, 1}, {1.0, -0.5}, {}, {}, BlockStatus::indefinite},
      {"toep_zero_variance", kCovToep, {3}, {0.0}, scaled_identity(3, 0.0), {0, 1, 2},
       BlockStatus::rank_deficient},
      {"cs_at_minus_v_over_t", kCovCs, {3}, {1.0, -1.0 / 3.0}, cs_matrix(3, 1.0, -1.0 / 3.0), {2},
       BlockStatus::rank_deficient},
      {"cs_t1_zero", kCovCs, {1}, {1.0, -1.0}, cs_matrix(1, 1.0, -1.0), {0},
       BlockStatus::rank_deficient},
      {"cs_below_minus_v_over_t", kCovCs, {2}, {1.0, -0.75}, {}, {}, BlockStatus::indefinite},
      {"un_zero_factor_column", kCovUn, {3}, zero_column, factor_product(3, zero_column), {1},
       BlockStatus::rank_deficient},
      {"chol_zero_factor_column", kCovChol, {3}, zero_column, factor_product(3, zero_column), {1},
       BlockStatus::rank_deficient},
      {"un_3x3_row_scale", kCovUn, {3}, near_dependent, factor_product(3, near_dependent), {2},
       BlockStatus::rank_deficient},
      {"ar1_unit_correlation", kCovAr, {3}, {2.0, 1.0}, ar_one, {1, 2},
       BlockStatus::rank_deficient},
      {"ar1_correlation_above_one", kCovAr, {2}, {1.0, 1.2}, {}, {}, BlockStatus::indefinite},
      {"csh_correlation_at_floor", kCovCsh, {3}, {1.0, 1.0, 1.0, -0.5},
       csh_matrix({1.0, 1.0, 1.0}, -0.5), {2}, BlockStatus::rank_deficient},
      {"uch_negative_variance", kCovUch, {2}, {-1.0, 2.0, 0.3}, {}, {}, BlockStatus::indefinite},
      {"uc_correlation_above_one", kCovUc, {2}, {1.0, 1.5}, {}, {}, BlockStatus::indefinite},
      {"cs_missing_value", kCovCs, {2}, {nan, 0.5}, {}, {}, BlockStatus::indefinite},
      {"un_missing_value", kCovUn, {2}, {1.0, nan, 1.0}, {}, {}, BlockStatus::indefinite},
  };
}

// Reads a block as form_g_block leaves it. It must not be used after inversion, when a UN or CHOL
// block holds the packed inverse and no longer the factor.
Square formed_matrix(const CovTermLayout& term, const std::vector<double>& block) {
  const int t = term.block_order;
  if (term.kind == CovKind::un || term.kind == CovKind::chol)
    return factor_product(t, block);  // the block holds the factor
  if (term.storage == GBlockStorage::diagonal) return unpack_diagonal(block.data(), t);
  return unpack_lower(block.data(), t);
}

void check_case(const GCase& c) {
  SCOPED_TRACE(c.name);
  const CovTermLayout term = lay_out_one(c.type, c.effect_columns);
  const int t = term.block_order;
  // Stops the case if the layout expects a different number of values from the one given, since
  // form_g_block gets a bare pointer and no length.
  ASSERT_EQ(static_cast<size_t>(term.params_per_group), c.values.size());
  // The fill value is unlike any expected element, so one that form_g_block fails to write shows
  // in the comparison.
  std::vector<double> block(static_cast<size_t>(g_block_value_count(term)), -99.0);
  ASSERT_TRUE(form_g_block(term, c.values.data(), block.data()));
  if (!c.expected.empty()) {
    EXPECT_LT(relative_gap(formed_matrix(term, block), c.expected), 1e-14);
    if (term.kind == CovKind::un || term.kind == CovKind::chol) {
      // The factor has to be copied without any arithmetic, hence exact equality.
      EXPECT_EQ(block, c.values);
    }
  }

  const BlockInverse inv = invert_g_block(term, block.data(), 1.110223024625157e-12);
  EXPECT_EQ(inv.status, c.status);
  // An indefinite block has no inverse, rank or log-determinant to compare, and its expected
  // matrix may be empty.
  if (c.status == BlockStatus::indefinite) return;
  // A rank-deficient matrix cannot go through the Cholesky inverse whole, so the dropped rows are
  // taken out first and come back as zeros.
  const DenseInverse want = c.dropped.empty() ? invert_spd(c.expected, t)
                                              : invert_without(c.expected, t, c.dropped);
  ASSERT_TRUE(want.positive_definite);
  EXPECT_EQ(inv.rank, t - static_cast<int>(c.dropped.size()));
  // The tolerance is relative for large log-determinants and absolute below 1, where a relative
  // one would shrink to nothing near log 1 = 0.
  EXPECT_NEAR(inv.log_det, want.log_det, 1e-10 * std::max(1.0, std::fabs(want.log_det)));
  // After inversion the storage alone tells how to read the block, for UN and CHOL as well.
  const Square got = term.storage == GBlockStorage::diagonal ? unpack_diagonal(block.data(), t)
                                                             : unpack_lower(block.data(), t);
  EXPECT_LT(relative_gap(got, want.inverse), 1e-9);
}

TEST(GBlocks, EveryStructureAtOrdersOneToFive) {
  // A failed ASSERT in check_case leaves only that call, so the remaining cases still run.
  for (const GCase& c : valid_cases()) check_case(c);
}

TEST(GBlocks, SingularAndInvalidPoints) {
  for (const GCase& c : boundary_cases()) check_case(c);
}

// A variance component over many levels: log|G| = levels x log(v) to within two units in its
// last place. A plain sum of the equal logs drifts by hundreds of units at a few thousand levels,
// and by a different amount at every nearby value, which is rounding the objective shows.
TEST(GBlocks, VarianceComponentOverManyLevelsKeepsItsLogDeterminant) {
  struct Row {
    int levels;
    double value;
  };
  const Row rows[] = {{2972, 0.14627794618960367}, {5000, 3.7}, {100000, 0.9}, {1128, 0.36332577451307}};
  for (const Row& r : rows) {
    const CovTermLayout term = lay_out_one(kCovVc, {r.levels});
    std::vector<double> block(static_cast<size_t>(g_block_value_count(term)));
    ASSERT_TRUE(form_g_block(term, &r.value, block.data()));
    const BlockInverse inv = invert_g_block(term, block.data(), 1.110223024625157e-12);
    // One logarithm and one product round only twice, which makes this a sharper reference than
    // any long sum.
    const double want = r.levels * std::log(r.value);
    // The distance from |want| to the next double. For 100000 levels of 0.9, want is about -10536
    // and the unit about 1.8e-12, so the test allows some 3.6e-12.
    const double unit = std::nextafter(std::fabs(want), std::numeric_limits<double>::infinity()) - std::fabs(want);
    EXPECT_EQ(inv.rank, r.levels);
    EXPECT_NEAR(inv.log_det, want, 2 * unit) << r.levels << " levels of " << r.value;
  }
}

// Toeplitz is listed twice because its band decides the storage: a band of 1 leaves the diagonal
// alone, while a band of 4 fills the block.
TEST(GBlocks, StorageFollowsTheStructure) {
  struct Row {
    std::int32_t type;
    int band;
    GBlockStorage storage;
    std::int64_t values;
  };
  // t = 4 throughout: diagonal blocks hold 4 values, dense ones 10.
  const Row rows[] = {{kCovVc, 1, GBlockStorage::diagonal, 4},  {kCovCs, 1, GBlockStorage::dense, 10},
                      {kCovUn, kUnlimitedBand, GBlockStorage::dense, 10},
                      {kCovAr, 1, GBlockStorage::dense, 10},    {kCovToep, 1, GBlockStorage::diagonal, 4},
                      {kCovToep, 4, GBlockStorage::dense, 10},  {kCovCsh, 1, GBlockStorage::dense, 10},
                      {kCovChol, kUnlimitedBand, GBlockStorage::dense, 10},
                      {kCovUc, 1, GBlockStorage::dense, 10},    {kCovUch, 1, GBlockStorage::dense, 10}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    CovTermRequest request;
    request.cov_type = r.type;
    request.band = r.band;
    request.effect_columns = {4};
    request.effect_names = {"e"};
    CovParameterLayout layout;
    ASSERT_EQ(lay_out_cov_parameters({request}, nullptr, false, false, &layout), LayoutStatus::ok);
    EXPECT_EQ(layout.terms[0].storage, r.storage);
    EXPECT_EQ(g_block_value_count(layout.terms[0]), r.values);
  }
}

TEST(GBlocks, FullBandToeplitzTakesOneValuePerLag) {
  CovTermRequest request;
  request.cov_type = kCovToep;
  request.band = 3;
  request.effect_columns = {3};
  request.effect_names = {"e"};
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({request}, nullptr, false, false, &layout), LayoutStatus::ok);
  const std::vector<double> v = {2.0, 0.5, -0.25};
  std::vector<double> block(6);
  ASSERT_TRUE(form_g_block(layout.terms[0], v.data(), block.data()));
  // Lag 0 is 2.0, lag 1 is 0.5 and lag 2 is -0.25, so the packed rows are (2), (0.5, 2) and
  // (-0.25, 0.5, 2).
  EXPECT_EQ(block, (std::vector<double>{2.0, 0.5, 2.0, -0.25, 0.5, 2.0}));
}

// Sums over terms, groups and subjects; group g reads its own values.
TEST(GBlockSums, GroupsAndSubjectsAreCounted) {
  CovTermRequest cs;
  cs.cov_type = kCovCs;
  cs.effect_columns = {2};
  cs.effect_names = {"a"};
  cs.group_count = 2;
  cs.subject_count = 3;
  CovTermRequest un;
  un.cov_type = kCovUn;
  un.band = kUnlimitedBand;
  un.effect_columns = {1, 1};
  un.effect_names = {"b", "c"};
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({cs, un}, nullptr, false, false, &layout), LayoutStatus::ok);
  // The parameters run term by term and, within a term, group by group: CS group 0 has (2.0, 0.5),
  // group 1 has (1.0, -0.2), UN has the factor (1.5, 0.4, 0.8), and the residual 7.0 comes last.
  const std::vector<double> params = {2.0, 0.5, 1.0, -0.2, 1.5, 0.4, 0.8, 7.0};
  std::vector<std::vector<double>> storage = {std::vector<double>(3), std::vector<double>(3),
                                              std::vector<double>(3)};
  // One block for each group of each term, in the order of the parameters. Subjects of a group
  // share its block and enter only the totals.
  double* blocks[] = {storage[0].data(), storage[1].data(), storage[2].data()};
  GBlockTotals totals;
  ASSERT_EQ(form_invert_g_blocks(layout, params.data(), blocks, 1e-12, true, 1.0, &totals),
            GBlockCode::ok);

  const DenseInverse g0 = invert_spd(cs_matrix(2, 2.0, 0.5), 2);
  const DenseInverse g1 = invert_spd(cs_matrix(2, 1.0, -0.2), 2);
  const std::vector<double> l = {1.5, 0.4, 0.8};
  const DenseInverse g2 = invert_spd(factor_product(2, l), 2);
  EXPECT_LT(relative_gap(unpack_lower(blocks[0], 2), g0.inverse), 1e-12);
  EXPECT_LT(relative_gap(unpack_lower(blocks[1], 2), g1.inverse), 1e-12);
  EXPECT_LT(relative_gap(unpack_lower(blocks[2], 2), g2.inverse), 1e-12);
  ASSERT_EQ(totals.term_log_det.size(), 2u);
  EXPECT_NEAR(totals.term_log_det[0], 3 * (g0.log_det + g1.log_det), 1e-12);
  // Two groups of rank 2, each counted for 3 subjects. The UN term adds its rank of 2 once, which
  // makes the 14 below.
  EXPECT_EQ(totals.term_rank[0], 12);
  EXPECT_NEAR(totals.log_det, 3 * (g0.log_det + g1.log_det) + g2.log_det, 1e-12);
  EXPECT_EQ(totals.rank, 14);
}

// Group g reads its own params_per_group values, also where a structure uses fewer of them
// (CSH and UCH of one column lay out a correlation their block does not read).
TEST(GBlockSums, EachGroupReadsItsOwnValues) {
  const struct {
    std::string name;
    std::int32_t type;
    std::vector<int> columns;
    std::vector<double> values;  // both groups' parameters
    std::vector<Square> expected;
  } rows[] = {
      {"csh_t1", kCovCsh, {1}, {4.0, 0.3, 9.0, 0.5}, {scaled_identity(1, 4.0), scaled_identity(1, 9.0)}},
      {"uch_t1", kCovUch, {1}, {4.0, 0.3, 9.0, 0.5}, {scaled_identity(1, 4.0), scaled_identity(1, 9.0)}},
      {"uc_t2", kCovUc, {2}, {2.0, 0.5, 3.0, -0.5}, {uc_matrix(2, 2.0, 0.5), uc_matrix(2, 3.0, -0.5)}},
      {"csh_t2", kCovCsh, {1, 1}, {1.0, 4.0, 0.5, 9.0, 1.0, -0.25},
       {csh_matrix({1.0, 4.0}, 0.5), csh_matrix({9.0, 1.0}, -0.25)}},
      {"ar1_t3", kCovAr, {3}, {1.0, 0.5, 2.0, -0.5}, {ar1_matrix(3, 1.0, 0.5), ar1_matrix(3, 2.0, -0.5)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both groups are laid out in one term. In csh_t1 a group takes two values though its block
    // uses one, so group 1 must start at 9.0; stepping by the values used would make it read the
    // correlation 0.3.
    const CovTermLayout one = lay_out_one(r.type, r.columns, 2);
    CovParameterLayout layout;
    layout.terms = {one};
    layout.total = one.param_count + 1;
    const int t = one.block_order;
    std::vector<double> b0(static_cast<size_t>(g_block_value_count(one)));
    std::vector<double> b1 = b0;
    double* blocks[] = {b0.data(), b1.data()};
    GBlockTotals totals;
    // Forms the blocks without inverting them, so they are compared with the textbook matrices
    // themselves.
    ASSERT_EQ(form_g_blocks(layout, r.values.data(), blocks, &totals), GBlockCode::ok);
    EXPECT_LT(relative_gap(unpack_lower(b0.data(), t), r.expected[0]), 1e-14);
    EXPECT_LT(relative_gap(unpack_lower(b1.data(), t), r.expected[1]), 1e-14);
  }
}

TEST(GBlockSums, RankDeficientBlockRejectsAPointOnlyWhenFullRankIsRequired) {
  CovTermRequest vc;
  vc.cov_type = kCovVc;
  vc.effect_columns = {1, 2};
  vc.effect_names = {"a", "b"};
  vc.group_count = 2;
  vc.subject_count = 4;
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({vc}, nullptr, false, false, &layout), LayoutStatus::ok);
  // Group 0 has variances 1 and 2, group 1 has 3 and 0, and the residual is last. The second
  // effect spans two columns, so group 1's block is diag(3, 0, 0) with rank 1.
  const std::vector<double> params = {1.0, 2.0, 3.0, 0.0, 1.0};
  std::vector<double> b0(3), b1(3);
  double* blocks[] = {b0.data(), b1.data()};

  GBlockTotals totals;
  EXPECT_EQ(form_invert_g_blocks(layout, params.data(), blocks, 1e-12, true, 1.0, &totals),
            GBlockCode::rejected);
  EXPECT_EQ(totals.failed_term, 0);
  // Groups are counted from zero, so this names the second one.
  EXPECT_EQ(totals.failed_group, 1);
  EXPECT_EQ(totals.failed_status, BlockStatus::rank_deficient);

  // With full rank no longer required, the same point is accepted. The blocks are formed again
  // from the parameters, so the buffers can be reused after the rejected call.
  ASSERT_EQ(form_invert_g_blocks(layout, params.data(), blocks, 1e-12, false, 1.0, &totals),
            GBlockCode::ok);
  EXPECT_EQ(b1, (std::vector<double>{1.0 / 3.0, 0.0, 0.0}));
  EXPECT_EQ(totals.rank, 4 * (3 + 1));
  // The zero pivots add nothing to the sum. Group 0 gives log 1 + 2 log 2 because its second
  // variance covers two columns, group 1 gives log 3, and each counts for four subjects.
  EXPECT_NEAR(totals.log_det, 4 * (std::log(1.0) + 2 * std::log(2.0) + std::log(3.0)), 1e-12);
}

TEST(GBlockSums, IndefiniteBlockIsRejectedEvenWhenAssembling) {
  CovTermRequest cs;
  cs.cov_type = kCovCs;
  cs.effect_columns = {2};
  cs.effect_names = {"a"};
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({cs}, nullptr, false, false, &layout), LayoutStatus::ok);
  // The block has 0.25 on its diagonal and -0.75 off it, hence an eigenvalue of -0.5. Waiving full
  // rank admits zero pivots but not negative ones.
  const std::vector<double> params = {1.0, -0.75, 1.0};
  std::vector<double> b0(3);
  double* blocks[] = {b0.data()};
  GBlockTotals totals;
  EXPECT_EQ(form_invert_g_blocks(layout, params.data(), blocks, 1e-12, false, 1.0, &totals),
            GBlockCode::rejected);
  EXPECT_EQ(totals.failed_status, BlockStatus::indefinite);
}

TEST(GBlockSums, InverseScaleMultipliesTheInverseNotTheDeterminant) {
  CovTermRequest ar;
  ar.cov_type = kCovAr;
  ar.effect_columns = {3};
  ar.effect_names = {"a"};
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({ar}, nullptr, true, false, &layout), LayoutStatus::ok);
  const std::vector<double> params = {1.5, 0.3, 4.0};
  std::vector<double> b0(6);
  double* blocks[] = {b0.data()};
  GBlockTotals totals;
  ASSERT_EQ(form_invert_g_blocks(layout, params.data(), blocks, 1e-12, true, 4.0, &totals),
            GBlockCode::ok);
  DenseInverse want = invert_spd(ar1_matrix(3, 1.5, 0.3), 3);
  for (double& x : want.inverse) x *= 4.0;
  EXPECT_LT(relative_gap(unpack_lower(blocks[0], 3), want.inverse), 1e-12);
  // Had the scale of 4 reached the determinant of this 3 x 3 block, the result would be off by 3
  // log 4, about 4.16.
  EXPECT_NEAR(totals.log_det, want.log_det, 1e-12);
}

}  // namespace

// pdG's judgement of the blocks at the estimates: singular where a pivot falls to a share of its
// own diagonal (on the block's correlation scale), so that a correlation on the bounds' limit
// (1e-6 from 1 or -1), a CS variance near 0 beside its covariance (a correlation of nearly 1) and
// a UN factor whose second diagonal is near 0 count as singular, in any units of the columns
// (the columns times 1e-8 and 1e8 give the same answers); blocks well inside stay definite.
TEST(GBlocks, DefiniteOnTheBlocksOwnScale) {
  // On the correlation scale the second pivot of a two-column block is 1 - rho^2. A correlation of
  // 0.999999 gives about 2e-6, below this share, and 0.999 gives about 2e-3, above it.
  const double share = 1e-5;
  // For UN the second pivot's share is its squared factor diagonal over its row's sum of squares:
  // 1e-8 / 0.25 = 4e-8 is singular, while 0.01 / 0.26 = 0.04 is definite.
  const struct {
    const char* name;
    std::int32_t type;
    std::vector<int> columns;
    std::vector<double> values;  // one group's parameters in unit columns
    bool definite;
  } cases[] = {
      {"UC correlation 0.999999", kCovUc, {2}, {3.0, 0.999999}, false},
      {"UC correlation -0.999999", kCovUc, {2}, {3.0, -0.999999}, false},
      {"UC correlation 0.999", kCovUc, {2}, {3.0, 0.999}, true},
      {"CS variance 1e-9 beside covariance 0.03", kCovCs, {2}, {1e-9, 0.03}, false},
      {"CS variance 0.01 beside covariance 0.03", kCovCs, {2}, {0.01, 0.03}, true},
      {"CSH correlation -0.999999, unequal variances", kCovCsh, {2}, {158.0, 16.0, -0.999999}, false},
      {"CSH correlation -0.9", kCovCsh, {2}, {158.0, 16.0, -0.9}, true},
      {"UN factor diagonal 1e-4 of 1", kCovUn, {1, 1}, {1.0, 0.5, 1e-4}, false},
      {"UN factor diagonal 0.1 of 1", kCovUn, {1, 1}, {1.0, 0.5, 0.1}, true},
      {"VC variance 0", kCovVc, {1, 1}, {2.0, 0.0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CovTermRequest request;
    request.cov_type = c.type;
    request.band = c.type == kCovUn ? kUnlimitedBand : 1;
    request.effect_columns = c.columns;
    request.effect_names.assign(c.columns.size(), "e");
    CovParameterLayout layout;
    ASSERT_EQ(lay_out_cov_parameters({request}, nullptr, false, false, &layout), LayoutStatus::ok);
    std::vector<double> params = c.values;
    params.push_back(1.0);  // the residual
    EXPECT_EQ(g_blocks_positive_definite(layout, params.data(), share), c.definite);
    // The same block with its columns in other units: column k times s_k.
    const double s[] = {1e-8, 1e8};
    std::vector<double> scaled = params;
    // Variances scale with the square of their column's factor, and a row of the UN factor scales
    // with the factor itself, so both entries of the second row take s[1]. Correlations have no
    // units and stay as they are.
    switch (c.type) {
      // This continue belongs to the loop over the cases, so it also skips the check after the
      // switch.
      case kCovUc: case kCovCs: continue;  // one variance for both columns: no units of their own
      case kCovCsh: scaled[0] *= s[0] * s[0]; scaled[1] *= s[1] * s[1]; break;
      case kCovUn: scaled[0] *= s[0]; scaled[1] *= s[1]; scaled[2] *= s[1]; break;
      case kCovVc: scaled[0] *= s[0] * s[0]; scaled[1] *= s[1] * s[1]; break;
      default: break;
    }
    EXPECT_EQ(g_blocks_positive_definite(layout, scaled.data(), share), c.definite) << "in other units";
  }
}

// A VC term's diagonal block spans all the effect's levels: pdG judges its elements, at any
// order, without forming the block as a square (a random intercept of a million levels once
// asked for 4 TB there and ended the step out of memory after the fit had converged).
TEST(GBlocks, DefiniteOnADiagonalBlockOfAnyOrder) {
  for (const double variance : {2.0, 0.0}) {
    CovTermRequest request;
    request.cov_type = kCovVc;
    request.band = 1;
    request.effect_columns = {1000000};
    request.effect_names = {"subject"};
    CovParameterLayout layout;
    ASSERT_EQ(lay_out_cov_parameters({request}, nullptr, false, false, &layout), LayoutStatus::ok);
    // One variance serves all million levels, followed by the residual. At variance 0 every pivot
    // is zero, so the verdict must turn to false.
    const std::vector<double> params = {variance, 1.0};
    EXPECT_EQ(g_blocks_positive_definite(layout, params.data(), 1e-5), variance > 0) << variance;
  }
}
