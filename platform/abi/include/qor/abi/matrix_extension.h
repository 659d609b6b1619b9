// Records of the host matrix extension "zqesm": the extension object, the per-group
// MatrixContext with its factory, the MatrixObject fields the module reads and writes, and the
// method table in slot order. Shared by the module and the stand-in; offsets are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/abi/host_interface.h"

namespace qor::abi {

struct MatrixContext;
struct MatrixObject;
struct MatrixMethods;

// Result codes of the matrix operations. The module reports a non-zero code c as message
// 1000 + c of catalog 856; 100 stands for a missing operation or object (counted by the caller).
enum MatrixStatus : int32_t {
  kMatrixOk = 0,
  kMatrixMissing = 100,      // no object or no operation
  kMatrixNoMemory = 101,     // storage could not be had
  kMatrixBadIndex = 102,     // row or column outside the order, or below the diagonal
  kMatrixSingular = 103,     // indefinite (a pivot below -tolerance x scale) or non-finite values
  kMatrixBadOrder = 104,     // order negative, or orders of two operands that do not fit
  kMatrixTooLarge = 105,     // stored elements beyond the int32 row starts
  kMatrixWrongKind = 106,    // operation not defined for this kind of matrix or storage code
  kMatrixNotFinished = 107,  // structure not fixed yet (mx_finish not called)
  kMatrixNotConverged = 109  // iterative solve stopped at its iteration limit
};

// Kinds of matrix objects.
enum MatrixKind : int32_t {
  kMatrixSparse = 1,    // symmetric, upper triangle row by row
  kMatrixDense = 2,     // symmetric block, lower triangle by rows
  kMatrixDiagonal = 3   // diagonal block
};

// Storage codes of a packed lower triangle handed to mx_lcl: by rows, (i, j) with j <= i at
// i(i+1)/2 + j; or by columns, column j holding (j, j) .. (n-1, j) one after another.
enum PackedStorage : int32_t {
  kPackedLowerByRows = 22,
  kPackedLowerByColumns = 23
};

// Values of MatrixObject::state. Callers set 0 after rewriting a block and 4 after writing
// C's values in place: both mean "numeric refactorization needed, pattern unchanged".
enum MatrixState : int32_t {
  kMatrixStateChanged = 0,
  kMatrixStateAssembling = 1,
  kMatrixStateFinished = 2,
  kMatrixStateFactored = 3,
  kMatrixStateRefactor = 4
};

// Called by the iterative solve after every iteration with the procedure state stored in the
// object, the iteration number and the criterion r'M^-1 r.
using MatrixIterationCallback = int32_t (*)(void* proc_state, int32_t iteration, double criterion);

// The long steps of the sparse solver, as its progress routine names them.
enum MatrixProgressStep : int32_t {
  kMatrixProgressOrdering = 1,      // the columns are ordered: done 0 of the random columns at the
                                    // start, then the factor's columns laid out of all columns
  kMatrixProgressFactoring = 2,     // the columns are factored, the dense tail's rows among them
  kMatrixProgressDenseFactoring = 3, // the dense tail's block is factored, by columns
  kMatrixProgressInverting = 4       // a pass of the selected inversion over the sparse columns
};

// Called by the sparse solver as its long steps go, on the thread that called the operation,
// every few hundred columns at most: the procedure state stored in the object, the step, the
// columns done and the step's columns. The return value is ignored.
using MatrixProgressCallback = int32_t (*)(void* proc_state, int32_t step, int64_t done, int64_t total);

// The factory: the first four routines of a context. mx_release(ctx, &cell) frees the matrix in
// cell and clears the cell; when the cell holds the context itself the whole context goes, with
// every object and every mx_alloc block made in it. An empty cell is nothing to do.
struct MatrixFactory {
  int32_t (*mx_release)(MatrixContext* ctx, void* cell);
  int32_t (*mx_create_sparse)(MatrixContext* ctx, MatrixObject** cell, int32_t order);
  int32_t (*mx_create_dense_block)(MatrixContext* ctx, MatrixObject** cell, int32_t order);
  int32_t (*mx_create_diagonal_block)(MatrixContext* ctx, MatrixObject** cell, int32_t order);
};
static_assert(offsetof(MatrixFactory, mx_release) == 0x00);
static_assert(offsetof(MatrixFactory, mx_create_diagonal_block) == 0x18);

// Flag of mx_alloc: the block is zero-filled (every block is).
inline constexpr uint32_t kMatrixAllocZeroed = 0x80000000u;

// The context's memory table; both routines take the table itself.
struct MatrixMemory {
  void* (*mx_alloc)(MatrixMemory* table, uint64_t size, uint32_t flags);  // zero-filled or null
  void (*mx_dealloc)(MatrixMemory* table, void* block);
};

// Singularity tolerances the group set-up stores in a new context.
struct MatrixSettings {
  double singular;   // SINGULAR: relative pivot tolerance of C and X'X, and the CG diagonal floor
  double singchol;   // SINGCHOL: kept for the dense-block callers; the sparse solver does not read it
};

// The per-BY-group context, made by the extension's slot +0x58.
struct MatrixContext {
  const MatrixFactory* factory;
  MatrixIterationCallback* iteration_callback_cell;  // points at iteration_callback
  MatrixMemory* memory;                              // points at memory_table
  MatrixSettings settings;
  MatrixIterationCallback iteration_callback;        // null, or the routine the solve calls
  int32_t threaded;                                  // 1 with PERFORMANCE THREADLEVELIZE
  int32_t reserved;
  MatrixMemory memory_table;
  void* internal;                                    // the extension's own state
  MatrixProgressCallback progress_callback;          // null, or the routine told of long steps
};
static_assert(offsetof(MatrixContext, factory) == 0x00);
static_assert(offsetof(MatrixContext, iteration_callback_cell) == 0x08);
static_assert(offsetof(MatrixContext, memory) == 0x10);
static_assert(offsetof(MatrixContext, settings) == 0x18);
static_assert(offsetof(MatrixContext, iteration_callback) == 0x28);
static_assert(offsetof(MatrixContext, threaded) == 0x30);
static_assert(offsetof(MatrixContext, memory_table) == 0x38);
static_assert(offsetof(MatrixContext, internal) == 0x48);
static_assert(offsetof(MatrixContext, progress_callback) == 0x50);

// A matrix object. Sparse: row_starts (order + 1), column_indexes and values hold the upper
// triangle row by row, each row's first entry its diagonal, the others in ascending column order.
// Dense: values hold the lower triangle by rows, (i, j) with j <= i at i(i+1)/2 + j. Diagonal:
// values hold the diagonal. The arrays stay where they are until the structure changes.
struct MatrixObject {
  const MatrixMethods* methods;
  MatrixContext* context;
  int32_t kind;                 // MatrixKind
  int32_t order;
  int32_t rank;                 // kept pivots of the last factorization or inversion
  int32_t state;                // MatrixState
  double log_determinant;       // sum of the logs of the kept pivots
  void* proc_state;             // handed to the iteration callback
  int32_t stored_elements;      // sparse: entries after mx_finish; blocks: number of values
  int32_t fixed_columns;        // sparse: leading columns eliminated last in natural order (-1: all)
  double packed_size;           // order (order + 1) / 2
  double* values;
  int32_t* row_starts;
  uint32_t* column_indexes;
  int64_t value_count;          // number of doubles in values
  void* internal;               // the extension's own state
};
static_assert(offsetof(MatrixObject, methods) == 0x00);
static_assert(offsetof(MatrixObject, context) == 0x08);
static_assert(offsetof(MatrixObject, kind) == 0x10);
static_assert(offsetof(MatrixObject, order) == 0x14);
static_assert(offsetof(MatrixObject, rank) == 0x18);
static_assert(offsetof(MatrixObject, state) == 0x1c);
static_assert(offsetof(MatrixObject, log_determinant) == 0x20);
static_assert(offsetof(MatrixObject, proc_state) == 0x28);
static_assert(offsetof(MatrixObject, stored_elements) == 0x30);
static_assert(offsetof(MatrixObject, fixed_columns) == 0x34);
static_assert(offsetof(MatrixObject, packed_size) == 0x38);
static_assert(offsetof(MatrixObject, values) == 0x40);
static_assert(offsetof(MatrixObject, row_starts) == 0x48);
static_assert(offsetof(MatrixObject, column_indexes) == 0x50);
static_assert(offsetof(MatrixObject, value_count) == 0x58);
static_assert(offsetof(MatrixObject, internal) == 0x60);
static_assert(sizeof(MatrixObject) == 0x68);

// The method table, in slot order. New operations are only ever appended.
struct MatrixMethods {
  int32_t (*mx_finish)(MatrixObject* m, double tolerance);
  int32_t (*mx_free)(MatrixObject* m);
  int32_t (*mx_set_order)(MatrixObject* m, int32_t rows, int32_t columns);
  int32_t (*mx_solve)(MatrixObject* m, const double* rhs, double* x, int32_t count);
  int32_t (*mx_solve_iterative)(MatrixObject* m, const double* rhs, double* x, int32_t count,
                                double tolerance, int32_t max_iterations, int32_t* iterations,
                                double* criterion);
  int32_t (*mx_add_element)(MatrixObject* m, int32_t i, int32_t j, double v, int32_t mode);
  int32_t (*mx_get_element)(MatrixObject* m, int32_t i, int32_t j, double* v);
  int32_t (*mx_inverse_diagonal)(MatrixObject* m, double* out);
  int32_t (*mx_invert_block)(MatrixObject* b, int32_t mode, double tolerance);
  int32_t (*mx_add_block)(MatrixObject* c, MatrixObject* b, MatrixObject* base, int32_t i0,
                          int32_t j0, double scale);
  int32_t (*mx_fill)(MatrixObject* m, double v);
  int32_t (*mx_quadratic_form)(MatrixObject* m, const double* v, double* result, int32_t count,
                               int32_t first, int32_t last);
  int32_t (*mx_scale_g)(MatrixObject* b, double s);
  int32_t (*mx_factor)(MatrixObject* m, int32_t mode);
  int32_t (*mx_dense_rows)(MatrixObject* m, double* packed, int32_t mode);
  int32_t (*mx_estimability)(MatrixObject* m, const double* l_rows, int32_t rows,
                             double tolerance, int32_t* not_estimable, int32_t* flags,
                             int32_t mode);
  int32_t (*mx_lcl)(MatrixObject* m, const double* l_rows, double* packed, int32_t rows,
                    int32_t storage);
  // C- on the pattern of C: out[k] belongs to the stored entry k of C (values layout).
  int32_t (*mx_selected_inverse)(MatrixObject* m, double* out);
  // Sparse, after factoring when needed: out[i] = 1 when the pivot of column i is dropped.
  int32_t (*mx_dropped_pivots)(MatrixObject* m, uint8_t* out);
  // Sparse: fixes the pivots of the first `count` columns for every later factorization:
  // drop[i] != 0 always drops column i's pivot, 0 keeps it while it is positive. Kept across
  // mx_set_order and mx_finish; count 0 returns every pivot to the tolerance.
  int32_t (*mx_fix_pivots)(MatrixObject* m, const uint8_t* drop, int32_t count);
  // Sparse, after mx_set_order: the matrix takes the given entries as its finished structure,
  // in place of element-by-element adds. Row i holds the entries k in [row_starts[i],
  // row_starts[i + 1]) (row_starts[0] need not be 0): its diagonal first, then ascending
  // columns; entry k is column column_indexes[k] - column_shift with value values[k]. The
  // arrays are copied. 102 for a row that breaks the layout, 105 past the stored-element limit.
  // mx_finish then sets the tolerance and analyses the pattern, as after adds.
  int32_t (*mx_load_rows)(MatrixObject* m, const int64_t* row_starts, const uint32_t* column_indexes,
                          const double* values, int32_t column_shift);
};
static_assert(offsetof(MatrixMethods, mx_finish) == 0x00);
static_assert(offsetof(MatrixMethods, mx_solve) == 0x18);
static_assert(offsetof(MatrixMethods, mx_add_element) == 0x28);
static_assert(offsetof(MatrixMethods, mx_scale_g) == 0x60);
static_assert(offsetof(MatrixMethods, mx_factor) == 0x68);
static_assert(offsetof(MatrixMethods, mx_lcl) == 0x80);
static_assert(offsetof(MatrixMethods, mx_selected_inverse) == 0x88);
static_assert(offsetof(MatrixMethods, mx_fix_pivots) == 0x98);
static_assert(offsetof(MatrixMethods, mx_load_rows) == 0xa0);
static_assert(sizeof(MatrixMethods) == 0xa8);

// The extension is a HostExtension (kernel +0x48, "zqesm") whose slot +0x58 holds a
// MatrixCreateContext: it makes a new context into *out and returns 0, or 101 without storage.
using MatrixCreateContext = int32_t (*)(HostExtension* ext, MatrixContext** out);

inline int32_t matrix_create_context(HostExtension* ext, MatrixContext** out) {
  if (ext == nullptr || ext->create_context == nullptr) return kMatrixMissing;
  return reinterpret_cast<MatrixCreateContext>(ext->create_context)(ext, out);
}

}  // namespace qor::abi
