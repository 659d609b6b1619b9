// The context: release of one object or of the whole context through the cell that holds it,
// the zero-filled memory table with an injected limit, refused orders and missing operands.
#include <qor/host/host.h>

#include "matrix_fixture.h"

namespace qor::matrix::testing {
namespace {

TEST_F(MatrixTest, ReleasesObjectAndClearsCell) {
  MatrixObject* b = create_dense(4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ctx_->factory->mx_release(ctx_, &b), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(ctx_->factory->mx_release(ctx_, &b), 0);  // an empty cell is nothing to do
}

TEST(MatrixContextRelease, CellHoldingTheContextReleasesEverything) {
  HostExtension* ext = qor_matrix_extension_create();
  abi::MatrixContext* ctx = nullptr;
  ASSERT_EQ(abi::matrix_create_context(ext, &ctx), 0);
  abi::MatrixObject* objects[3] = {};
  ASSERT_EQ(ctx->factory->mx_create_sparse(ctx, &objects[0], 10), 0);
  ASSERT_EQ(ctx->factory->mx_create_dense_block(ctx, &objects[1], 3), 0);
  ASSERT_EQ(ctx->factory->mx_create_diagonal_block(ctx, &objects[2], 3), 0);
  objects[0]->methods->mx_add_element(objects[0], 0, 1, 1.0, 1);
  void* scratch = ctx->memory->mx_alloc(ctx->memory, 256, abi::kMatrixAllocZeroed);
  ASSERT_NE(scratch, nullptr);
  // Objects, scratch storage and the context go at once (the sanitizer build checks leaks).
  abi::MatrixContext* cell = ctx;
  EXPECT_EQ(ctx->factory->mx_release(ctx, &cell), 0);
  EXPECT_EQ(cell, nullptr);
  ext->release(ext);
}

// The end-of-step clean-up releases the context through the state's word that holds it.
TEST(MatrixContextRelease, StateCellReleasesTheContext) {
  HostExtension* ext = qor_matrix_extension_create();
  abi::MatrixContext* ctx = nullptr;
  ASSERT_EQ(abi::matrix_create_context(ext, &ctx), 0);
  abi::MatrixObject* m = nullptr;
  ASSERT_EQ(ctx->factory->mx_create_dense_block(ctx, &m, 2), 0);
  abi::MatrixContext* cell = ctx;
  EXPECT_EQ(ctx->factory->mx_release(ctx, &cell), 0);
  EXPECT_EQ(cell, nullptr);
  ext->release(ext);
}

// The host's loader hands out this extension for "zqesm", not its trivial fallback.
TEST(MatrixRegistration, HostLoadsZqesm) {
  std::string error;
  HostRuntime* rt = host_create_runtime(HostConfig{}, &error);
  ASSERT_NE(rt, nullptr) << error;
  HostKernel* kernel = host_interface(rt)->kernel;
  HostExtension* ext = kernel->load_extension(kernel, u"zqesm", 5, 0);
  ASSERT_NE(ext, nullptr);
  abi::MatrixContext* ctx = nullptr;
  ASSERT_EQ(abi::matrix_create_context(ext, &ctx), 0);
  abi::MatrixObject* m = nullptr;
  EXPECT_EQ(ctx->factory->mx_create_sparse(ctx, &m, 3), 0);
  EXPECT_EQ(ctx->factory->mx_release(ctx, &ctx), 0);
  ext->release(ext);
  host_destroy_runtime(rt);
}

TEST_F(MatrixTest, MemoryTableZeroFillsAndHonoursItsLimit) {
  auto* block = static_cast<unsigned char*>(ctx_->memory->mx_alloc(ctx_->memory, 64, abi::kMatrixAllocZeroed));
  ASSERT_NE(block, nullptr);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(block[k], 0);
  qor_matrix_set_allocation_limit(ctx_, 100);
  EXPECT_EQ(ctx_->memory->mx_alloc(ctx_->memory, 64, abi::kMatrixAllocZeroed), nullptr);  // 64 already out
  ctx_->memory->mx_dealloc(ctx_->memory, block);
  void* again = ctx_->memory->mx_alloc(ctx_->memory, 64, abi::kMatrixAllocZeroed);
  EXPECT_NE(again, nullptr);
  ctx_->memory->mx_dealloc(ctx_->memory, again);
}

TEST_F(MatrixTest, TooManyStoredElementsAnswerTooLarge) {
  // Row starts are int32, so a sparse matrix holds at most 2^31 - 1 entries; the limit is
  // lowered here to reach that path. Adding keeps room for a diagonal in every row.
  qor_matrix_set_stored_element_limit(ctx_, 5);
  MatrixObject* m = create_sparse(3);
  EXPECT_EQ(m->methods->mx_add_element(m, 0, 0, 4.0, 1), 0);
  EXPECT_EQ(m->methods->mx_add_element(m, 0, 1, 1.0, 1), 0);
  EXPECT_EQ(m->methods->mx_add_element(m, 1, 2, 1.0, 1), abi::kMatrixTooLarge);
  EXPECT_EQ(m->methods->mx_finish(m, host_missing()), 0);  // 2 entries + 2 added diagonals
  EXPECT_EQ(m->stored_elements, 4);

  // Finishing refuses, and keeps the entries, when they no longer fit.
  qor_matrix_set_stored_element_limit(ctx_, std::numeric_limits<int64_t>::max());
  MatrixObject* c = create_sparse(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(c->methods->mx_add_element(c, i, i, 2.0, 1), 0);
  ASSERT_EQ(c->methods->mx_add_element(c, 0, 3, 1.0, 1), 0);
  qor_matrix_set_stored_element_limit(ctx_, 4);
  EXPECT_EQ(c->methods->mx_finish(c, host_missing()), abi::kMatrixTooLarge);
  qor_matrix_set_stored_element_limit(ctx_, 5);
  ASSERT_EQ(c->methods->mx_finish(c, host_missing()), 0);
  EXPECT_EQ(c->stored_elements, 5);
  std::vector<double> b = {3, 2, 2, 3}, x(4);
  ASSERT_EQ(c->methods->mx_solve(c, b.data(), x.data(), 1), 0);
  for (double v : x) EXPECT_NEAR(v, 1.0, 1e-12);
}

TEST_F(MatrixTest, EmptyEquationsSolve) {
  MatrixObject* m = create_sparse(0);
  ASSERT_EQ(m->methods->mx_finish(m, host_missing()), 0);
  double none = 0.0;
  EXPECT_EQ(m->methods->mx_solve(m, &none, &none, 1), 0);
  EXPECT_EQ(m->rank, 0);
  EXPECT_EQ(m->log_determinant, 0.0);
}

TEST_F(MatrixTest, RefusesBadOrdersAndOperands) {
  MatrixObject* m = nullptr;
  EXPECT_EQ(ctx_->factory->mx_create_sparse(ctx_, &m, -1), 104);
  EXPECT_EQ(m, nullptr);
  MatrixObject* s = create_sparse(3);
  std::vector<double> b(3, 1.0), x(3);
  EXPECT_EQ(s->methods->mx_solve(s, b.data(), x.data(), 1), 107);  // not finished
  EXPECT_EQ(s->methods->mx_solve(s, nullptr, x.data(), 1), 100);
  EXPECT_EQ(s->methods->mx_set_order(s, 3, 4), 104);
  MatrixObject* d = create_dense(3);
  EXPECT_EQ(d->methods->mx_invert_block(s, 1, 1e-12), 106);
  EXPECT_EQ(s->methods->mx_add_block(s, d, nullptr, 0, 0, 1.0), 107);
  EXPECT_EQ(s->methods->mx_finish(s, host_missing()), 0);
  EXPECT_EQ(s->methods->mx_add_block(s, d, nullptr, 1, 0, 1.0), 102);  // 1 + 3 > 3
}

}  // namespace
}  // namespace qor::matrix::testing
