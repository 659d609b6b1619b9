// Entry of the matrix extension stand-in "zqesm": the host's extension registry calls
// qor_matrix_extension_create() when the module loads "zqesm" and releases the result through
// its slot +0x10. Also inspection and limit hooks for tests. The texts of the result codes are the
// host's (catalog 856, message 1000 + code).
#pragma once

#include <qor/abi/matrix_extension.h>

#include <cstdint>

// A new extension object; null when no storage can be had. Its slot +0x10 releases it, its slot
// +0x58 makes contexts (qor::abi::matrix_create_context).
HostExtension* qor_matrix_extension_create();

// Symbolic analyses made so far for a sparse object (a rebuild with the same pattern adds none).
int64_t qor_matrix_symbolic_analyses(const qor::abi::MatrixObject* m);

// Numeric factorizations made so far for a sparse object (values written back to those of the
// last factorization add none).
int64_t qor_matrix_numeric_factorizations(const qor::abi::MatrixObject* m);

// Solves made through the factor of a sparse object so far (a solve that takes the solutions
// of the one before adds none).
int64_t qor_matrix_factor_solves(const qor::abi::MatrixObject* m);

// Stored elements a sparse matrix of `ctx`, or of every context `ext` makes from now on, may
// hold (at most, and by default, what int32 row starts hold). Beyond it mx_add_element and
// mx_finish answer 105 ("too large"); lowered only by tests, which cannot reach 2^31 entries.
void qor_matrix_set_stored_element_limit(qor::abi::MatrixContext* ctx, int64_t count);
void qor_matrix_set_extension_element_limit(HostExtension* ext, int64_t count);

// Bytes that mx_alloc of `ctx` may still hand out (-1: no limit); for fault injection in tests.
void qor_matrix_set_allocation_limit(qor::abi::MatrixContext* ctx, int64_t bytes);
