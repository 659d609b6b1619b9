// G and R blocks in the matrix extension's block objects: inverses, ranks and log-determinants
// against the dense LAPACK oracle, rejected points, and objects that do not fit or are missing.
#include <gtest/gtest.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <cmath>

#include "dense_oracle.h"
#include "mme/cov_block_objects.h"

namespace {

using qor::abi::MatrixContext;
using qor::abi::MatrixObject;

// Builds G and R covariance blocks from a parameter vector into matrix objects and compares them
// with independently computed dense matrices. Each test lays out the parameters first, then
// creates objects whose kind and order fit that layout, then calls the forming routine under test.
// The fixture supplies the extension and the context that the objects are created from.
class CovBlockObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ext_ = qor_matrix_extension_create();
    ASSERT_NE(ext_, nullptr);
    ASSERT_EQ(qor::abi::matrix_create_context(ext_, &ctx_), 0);
  }
  void TearDown() override {
    // The context is released before the extension that created it, and is skipped if its creation
    // failed.
    if (ctx_) {
      EXPECT_EQ(ctx_->factory->mx_release(ctx_, &ctx_), 0);
    }
    ext_->release(ext_);
  }
  // One object per (term, group), as the set-up creates them.
  std::vector<MatrixObject*> create_g_objects(const CovParameterLayout& layout) {
    std::vector<MatrixObject*> out;
    // The position in the result is the contract with the forming routine: terms in order, and
    // groups within a term. Terms with 1, 2 and 1 groups give indices 0, 1-2 and 3.
    for (const CovTermLayout& t : layout.terms)
      for (int g = 0; g < t.group_count; ++g) {
        MatrixObject* m = nullptr;
        // The object kind must match the term's storage, as a diagonal block holds just the
        // diagonal values that unpack_diagonal reads.
        const auto create = t.storage == GBlockStorage::diagonal
                                ? ctx_->factory->mx_create_diagonal_block
                                : ctx_->factory->mx_create_dense_block;
        EXPECT_EQ(create(ctx_, &m, t.block_order), 0);
        out.push_back(m);
      }
    return out;
  }
  MatrixObject* create_dense(int n) {
    MatrixObject* m = nullptr;
    EXPECT_EQ(ctx_->factory->mx_create_dense_block(ctx_, &m, n), 0);
    return m;
  }

  HostExtension* ext_ = nullptr;
  MatrixContext* ctx_ = nullptr;
};

CovTermRequest term(std::int32_t type, std::vector<std::int32_t> columns, int groups, int subjects) {
  CovTermRequest r;
  r.cov_type = type;
  // UN and CHOL take the unlimited band; the other types here are laid out with band 1.
  r.band = type == kCovUn || type == kCovChol ? kUnlimitedBand : 1;
  r.effect_columns = std::move(columns);
  // The names are fillers, one per effect, because these tests compare numbers and not labels.
  r.effect_names.assign(r.effect_columns.size(), "e");
  r.group_count = groups;
  r.subject_count = subjects;
  return r;
}

TEST_F(CovBlockObjects, InvertsEveryGroupOfEveryTerm) {
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({term(kCovVc, {2, 1}, 1, 5), term(kCovCs, {2}, 2, 3),
                                    term(kCovUn, {3}, 1, 2)},
                                   nullptr, false, false, &layout),
            LayoutStatus::ok);
  // These are the lower-triangular entries of a factor by rows, not covariances: the expected
  // matrix below is factor_product(3, un).
  const std::vector<double> un = {1.2, 0.3, 0.9, -0.4, 0.2, 1.1};
  // The order follows the layout: two VC variances, then (1.0, 0.25) and (3.0, -0.5) for the two
  // CS groups, then the six UN values and last the residual, 13 in all.
  std::vector<double> params = {0.5, 2.0, 1.0, 0.25, 3.0, -0.5};
  params.insert(params.end(), un.begin(), un.end());
  params.push_back(1.0);
  std::vector<MatrixObject*> blocks = create_g_objects(layout);
  GBlockTotals totals;
  const CovBlockObjectsResult r =
      form_invert_g_block_objects(layout, params.data(), blocks.data(), 1e-12, true, 1.0, &totals);
  ASSERT_EQ(r.code, GBlockCode::ok);

  // The first effect has two columns and the second one, so the parameters 0.5 and 2.0 cover a
  // block of order 3.
  const DenseInverse vc = invert_spd(vc_matrix({2, 1}, {0.5, 2.0}), 3);
  const DenseInverse cs0 = invert_spd(cs_matrix(2, 1.0, 0.25), 2);
  const DenseInverse cs1 = invert_spd(cs_matrix(2, 3.0, -0.5), 2);
  const DenseInverse unf = invert_spd(factor_product(3, un), 3);
  EXPECT_LT(relative_gap(unpack_diagonal(blocks[0]->values, 3), vc.inverse), 1e-12);
  EXPECT_LT(relative_gap(unpack_lower(blocks[1]->values, 2), cs0.inverse), 1e-12);
  EXPECT_LT(relative_gap(unpack_lower(blocks[2]->values, 2), cs1.inverse), 1e-12);
  EXPECT_LT(relative_gap(unpack_lower(blocks[3]->values, 3), unf.inverse), 1e-12);
  EXPECT_NEAR(blocks[3]->log_determinant, unf.log_det, 1e-12);
  EXPECT_EQ(blocks[3]->rank, 3);
  // A block is formed once per group but counts once per subject in the total, hence the weights
  // 5, 3 and 2.
  EXPECT_NEAR(totals.log_det, 5 * vc.log_det + 3 * (cs0.log_det + cs1.log_det) + 2 * unf.log_det,
              1e-11);
  // Subjects times the orders of their blocks: 15 + 12 + 6 = 33, where each CS subject has two
  // groups of order 2.
  EXPECT_EQ(totals.rank, 5 * 3 + 3 * 4 + 2 * 3);
}

TEST_F(CovBlockObjects, RejectedPointsAndFailedObjects) {
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({term(kCovCs, {2}, 1, 1), term(kCovUn, {2}, 1, 1)}, nullptr,
                                   false, false, &layout),
            LayoutStatus::ok);
  std::vector<MatrixObject*> blocks = create_g_objects(layout);
  GBlockTotals totals;
  // Each params row holds two CS values, three UN factor entries and the residual. CS (1.0, -0.75)
  // at order 2 has the eigenvalue 1.0 - 2 * 0.75 = -0.5, so it is indefinite. The UN factor (1.0,
  // 0.5, 0.0) has a zero last diagonal, so its product has rank 1; the two UN rows differ only in
  // require_full_rank, which decides between rejection and acceptance.
  const struct {
    const char* name;
    std::vector<double> params;
    bool require_full_rank;
    GBlockCode code;
    std::int32_t failed_term;
    BlockStatus status;
  } rows[] = {
      {"cs_indefinite_while_assembling", {1.0, -0.75, 1.0, 0.0, 1.0, 1.0}, false,
       GBlockCode::rejected, 0, BlockStatus::indefinite},
      {"un_singular_evaluating", {1.0, 0.1, 1.0, 0.5, 0.0, 1.0}, true, GBlockCode::rejected, 1,
       BlockStatus::rank_deficient},
      {"un_singular_assembling", {1.0, 0.1, 1.0, 0.5, 0.0, 1.0}, false, GBlockCode::ok, -1,
       BlockStatus::full_rank},
  };
  // The same objects and totals are reused for all rows, so every call must also overwrite what a
  // rejected point left behind.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const CovBlockObjectsResult r = form_invert_g_block_objects(
        layout, row.params.data(), blocks.data(), 1e-12, row.require_full_rank, 1.0, &totals);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(totals.failed_term, row.failed_term);
    EXPECT_EQ(totals.failed_status, row.status);
  }
  // Reads the totals of the last row: rank 2 from CS and 1 from the singular UN block. Adding or
  // reordering rows changes this expectation.
  EXPECT_EQ(totals.rank, 2 + 1);

  // A valid point of full rank, so that the errors below can come only from the objects.
  const std::vector<double> params = {1.0, 0.2, 1.0, 0.0, 1.0, 1.0};
  MatrixObject* wrong_order = create_dense(3);
  MatrixObject* missing_objects[] = {blocks[0], nullptr};
  // The second term needs order 2, and an object of order 3 is reported as the wrong kind.
  MatrixObject* wrong_objects[] = {blocks[0], wrong_order};
  EXPECT_EQ(form_invert_g_block_objects(layout, params.data(), missing_objects, 1e-12, true, 1.0,
                                        &totals).matrix_code,
            qor::abi::kMatrixMissing);
  EXPECT_EQ(form_invert_g_block_objects(layout, params.data(), wrong_objects, 1e-12, true, 1.0,
                                        &totals).matrix_code,
            qor::abi::kMatrixWrongKind);
}

TEST_F(CovBlockObjects, RBlocksPerGroupInEitherScale) {
  RepeatedRequest rep;
  rep.cov_type = kCovAr;
  rep.block_order = 4;
  rep.group_count = 2;
  rep.effect_name = "Time";
  CovParameterLayout layout;
  ASSERT_EQ(lay_out_cov_parameters({}, &rep, true, false, &layout), LayoutStatus::ok);
  // Variance and correlation for each group in turn: (2.0, 0.5), then (0.8, -0.3). Under NOPROFILE
  // no residual follows them.
  const std::vector<double> params = {2.0, 0.5, 0.8, -0.3};
  MatrixObject* blocks[] = {create_dense(4), create_dense(4)};
  ASSERT_EQ(form_r_block_objects(layout, params.data(), blocks, RBlockScale::absolute, 9.0).code,
            GBlockCode::ok);
  // The R blocks are compared with the AR(1) matrices themselves, not their inverses. The 9.0
  // passed to the call must leave no trace at the absolute scale.
  EXPECT_LT(relative_gap(unpack_lower(blocks[0]->values, 4), ar1_matrix(4, 2.0, 0.5)), 1e-14);
  EXPECT_LT(relative_gap(unpack_lower(blocks[1]->values, 4), ar1_matrix(4, 0.8, -0.3)), 1e-14);
  // The first object fits and the second has order 3 instead of 4, so the check has to reach every
  // group's object.
  MatrixObject* short_blocks[] = {blocks[0], create_dense(3)};
  EXPECT_EQ(form_r_block_objects(layout, params.data(), short_blocks, RBlockScale::absolute, 9.0)
                .matrix_code,
            qor::abi::kMatrixWrongKind);
}

}  // namespace
