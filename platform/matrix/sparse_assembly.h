// Assembly of a sparse symmetric matrix element by element, and its compressed storage.
// Elements arrive in any order (sum over records of L(L+1)/2 adds per build), so they go into
// an open-addressing hash keyed by (row, column) first; finishing sorts them into row storage.
#pragma once

#include <cstdint>
#include <vector>

namespace qor::matrix {

// Upper triangle row by row: each row's first entry is its diagonal, the others ascend.
struct SparseStorage {
  int32_t order = 0;
  std::vector<int32_t> row_starts;      // order + 1
  std::vector<uint32_t> column_indexes;
  std::vector<double> values;
};

// Hash of (row, column) -> value with amortized O(1) adds.
class SparseAssembly {
 public:
  void clear();
  // Adds v at (i, j), i <= j, creating the entry when it is new.
  void add(int32_t i, int32_t j, double v);
  int64_t size() const { return count_; }
  // The value at (i, j), i <= j, when the entry exists.
  bool lookup(int32_t i, int32_t j, double& v) const;
  // Every stored value becomes v; every value is multiplied by s.
  void fill(double v);
  void scale(double s);
  // Moves every entry into `out` (order n), adding a zero diagonal to rows without one.
  // Returns false, moving nothing, when there would be more than `limit` entries (at most
  // what int32 row starts hold).
  bool finish(int32_t n, int64_t limit, SparseStorage& out);
  // Loads the entries of `in` (used when a finished matrix gets new elements).
  void load(const SparseStorage& in);

 private:
  void grow();
  std::vector<uint64_t> keys_;   // (i << 32 | j) + 1, 0 marks an empty slot
  std::vector<double> vals_;
  int64_t count_ = 0;
  uint64_t mask_ = 0;
};

// y = S x for the symmetric matrix whose upper triangle `s` holds.
void multiply_symmetric(const SparseStorage& s, const double* x, double* y);

// Position of (i, j), i <= j, in `s`, or -1 when it is not stored.
int64_t find_entry(const SparseStorage& s, int32_t i, int32_t j);

}  // namespace qor::matrix
