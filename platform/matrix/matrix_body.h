// The stand-in's own state behind a MatrixObject and the method routines of the table. Every
// routine checks its operands, never throws, and returns a MatrixStatus code.
#pragma once

#include <qor/abi/matrix_extension.h>

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "blocked_solve.h"
#include "ldl_factor.h"
#include "sparse_assembly.h"
#include "symbolic_analysis.h"

namespace qor::matrix {

using abi::MatrixObject;

struct MatrixBody {
  SparseAssembly assembly;        // sparse, while assembling
  SparseStorage storage;          // sparse, after mx_finish
  bool finished = false;
  double tolerance = kDefaultTolerance;
  SymbolicAnalysis symbolic;      // kept across rebuilds with the same pattern
  int64_t symbolic_analyses = 0;  // analyses made so far
  int64_t numeric_factorizations = 0;  // factorizations made so far
  std::vector<uint8_t> pivot_rules;  // PivotRule by original column (mx_fix_pivots)
  LdlFactor factor;               // with the values it was made from (permuted)
  SelectedInverse inverse;
  bool inverse_valid = false;
  std::vector<double> block;      // dense (packed lower by rows) or diagonal values
  UninitializedVector<double> solve_work;  // scratch of the sparse solves, kept for the next
  BlockedSolveWork blocked;       // the supernodal solves' plan and scratch (blocked_solve.h)
  // The latest solve through a factor whose values were checked against the stored ones: its
  // factorization (numeric_factorizations then), right-hand sides and solutions. The same
  // right-hand sides through the same factor take its solutions (solve_many).
  struct KeptSolve {
    int64_t factorization = -1;
    std::vector<double> rhs;
    std::vector<double> x;
  } kept_solve;
  int64_t factor_solves = 0;  // solves made through the factor so far (kept ones not counted)

  static constexpr double kDefaultTolerance = 1.110223024625157e-12;
};

// Stored elements a sparse matrix may hold: its row starts are int32. Tests lower it per
// context (qor_matrix_set_stored_element_limit) to reach the "too large" path.
inline constexpr int64_t kStoredElementLimit = std::numeric_limits<int32_t>::max();
int64_t stored_element_limit(const MatrixObject* m);

inline MatrixBody* body_of(MatrixObject* m) { return static_cast<MatrixBody*>(m->internal); }

// Points the object's public fields at the body's current arrays.
void publish_fields(MatrixObject* m);

// Runs `fn` and turns an exhausted allocation into kMatrixNoMemory.
template <class Fn>
int32_t guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return abi::kMatrixNoMemory;
  } catch (const std::length_error&) {
    return abi::kMatrixNoMemory;
  }
}

// Factors a finished sparse matrix when it is not factored with its current values.
int32_t ensure_factored(MatrixObject* m);

// The pivot tolerance for `requested` (the host missing value: the context's SINGULAR).
double resolve_tolerance(const MatrixObject* m, double requested);

// Method routines, in table order.
int32_t mx_finish(MatrixObject* m, double tolerance);
int32_t mx_free(MatrixObject* m);
int32_t mx_set_order(MatrixObject* m, int32_t rows, int32_t columns);
int32_t mx_solve(MatrixObject* m, const double* rhs, double* x, int32_t count);
int32_t mx_solve_iterative(MatrixObject* m, const double* rhs, double* x, int32_t count,
                           double tolerance, int32_t max_iterations, int32_t* iterations,
                           double* criterion);
int32_t mx_add_element(MatrixObject* m, int32_t i, int32_t j, double v, int32_t mode);
int32_t mx_get_element(MatrixObject* m, int32_t i, int32_t j, double* v);
int32_t mx_inverse_diagonal(MatrixObject* m, double* out);
int32_t mx_invert_block(MatrixObject* b, int32_t mode, double tolerance);
int32_t mx_add_block(MatrixObject* c, MatrixObject* b, MatrixObject* base, int32_t i0, int32_t j0,
                     double scale);
int32_t mx_fill(MatrixObject* m, double v);
int32_t mx_quadratic_form(MatrixObject* m, const double* v, double* result, int32_t count,
                          int32_t first, int32_t last);
int32_t mx_scale_g(MatrixObject* b, double s);
int32_t mx_factor(MatrixObject* m, int32_t mode);
int32_t mx_dense_rows(MatrixObject* m, double* packed, int32_t mode);
int32_t mx_estimability(MatrixObject* m, const double* l_rows, int32_t rows, double tolerance,
                        int32_t* not_estimable, int32_t* flags, int32_t mode);
int32_t mx_lcl(MatrixObject* m, const double* l_rows, double* packed, int32_t rows,
               int32_t storage);
int32_t mx_selected_inverse(MatrixObject* m, double* out);
int32_t mx_dropped_pivots(MatrixObject* m, uint8_t* out);
int32_t mx_fix_pivots(MatrixObject* m, const uint8_t* drop, int32_t count);
int32_t mx_load_rows(MatrixObject* m, const int64_t* row_starts, const uint32_t* column_indexes,
                     const double* values, int32_t column_shift);

}  // namespace qor::matrix
