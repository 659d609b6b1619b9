// Symbolic analysis of a sparse symmetric matrix: the elimination order (AMD on the random
// block, the leading fixed columns last in natural order), the permuted upper triangle, the
// elimination tree and the column pointers of the factor. Done once per pattern.
#pragma once

#include <cstdint>
#include <vector>

#include "sparse_assembly.h"

namespace qor::matrix {

// Smallest trailing block of factor columns worth the dense (blocked) path.
inline constexpr int32_t kMinDenseTail = 32;

struct SymbolicAnalysis {
  int32_t order = 0;
  int32_t fixed_columns = 0;        // leading columns ordered last, in natural order
  std::vector<int32_t> perm;        // perm[k]: original column eliminated k-th
  std::vector<int32_t> pinv;        // pinv[perm[k]] = k
  // Upper triangle of P C P' by columns: column k holds rows i <= k; value_pos maps each entry
  // to its position in the row storage of C.
  std::vector<int64_t> col_starts;
  std::vector<int32_t> row_indexes;
  std::vector<int32_t> value_pos;     // (row starts of C are int32: so are its positions)
  std::vector<int32_t> diagonal_pos;  // storage position of the diagonal of permuted column k
  std::vector<int32_t> parent;        // elimination tree, -1 at a root
  std::vector<int64_t> factor_starts; // column pointers of L (strictly lower part)
  // Columns from here on are held full in L (their absent entries as zeros): the dense tail.
  int32_t dense_start = 0;
  // The pattern this analysis was made for, to recognise a rebuild with the same structure.
  // Where each row's columns follow one another from its diagonal (a dense block), the row
  // starts say it all and the columns are not kept (`runs_only`).
  std::vector<int32_t> pattern_row_starts;
  std::vector<uint32_t> pattern_columns;
  bool runs_only = false;
  bool valid = false;
  uint64_t serial = 0;  // tells this analysis from every other one of the process (0: none)

  int64_t factor_entries() const { return factor_starts.empty() ? 0 : factor_starts.back(); }
};

// Analyses `s`. Returns false when the ordering fails.
bool analyze_pattern(const SparseStorage& s, int32_t fixed_columns, SymbolicAnalysis& out);

// True when `a` was made for the structure of `s` with the same fixed columns.
bool pattern_matches(const SymbolicAnalysis& a, const SparseStorage& s, int32_t fixed_columns);

}  // namespace qor::matrix
