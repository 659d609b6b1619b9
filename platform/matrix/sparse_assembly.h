// Assembly of a sparse symmetric matrix element by element, and its compressed storage.
// Elements arrive in any order (sum over records of L(L+1)/2 adds per build). While the
// matrix has few distinct entries they go into an open-addressing hash keyed by (row, column),
// which stays in cache however many records repeat them; past that size the hash becomes a
// sorted run and later adds are appended to a log, sorted (radix, stable) and merged into the
// run in batches. Either way each entry sums its terms in the order they arrive.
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

class SparseAssembly {
 public:
  // Distinct entries the hash holds before the assembly turns to the sorted run and log.
  static constexpr int64_t kLargestHash = int64_t{1} << 15;
  // Adds the log holds at least before it is merged into the run.
  static constexpr int64_t kSmallestBatch = int64_t{1} << 15;

  void clear();
  // Adds v at (i, j), i <= j, creating the entry when it is new.
  void add(int32_t i, int32_t j, double v) {
    if (!logging_) {
      add_to_hash(i, j, v);
      return;
    }
    log_.push_back({make_key(i, j), v});
    if (static_cast<int64_t>(log_.size()) >= next_merge_) merge_log();
  }
  // At least the number of distinct entries; exact before the log is used.
  int64_t size_bound() const {
    return logging_ ? static_cast<int64_t>(run_.size() + log_.size()) : count_;
  }
  // The number of distinct entries (merges the pending adds).
  int64_t size();
  // The value at (i, j), i <= j, when the entry exists.
  bool lookup(int32_t i, int32_t j, double& v);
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
  struct Entry {
    uint64_t key;  // row << 32 | column
    double value;
  };
  static uint64_t make_key(int32_t i, int32_t j) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(i)) << 32) | static_cast<uint32_t>(j);
  }
  void add_to_hash(int32_t i, int32_t j, double v);
  void grow();
  // Moves the hash's entries into the sorted run; later adds go to the log.
  void start_log();
  // Sorts the log by key, keeping the arrival order of equal keys, and sums it into the run.
  void merge_log();

  // Hash: key + 1 in keys_, 0 marks an empty slot.
  std::vector<uint64_t> keys_;
  std::vector<double> vals_;
  int64_t count_ = 0;
  uint64_t mask_ = 0;
  // Run and log.
  bool logging_ = false;
  std::vector<Entry> run_;   // distinct keys, ascending
  std::vector<Entry> log_;   // adds since the last merge, in arrival order
  std::vector<Entry> spare_; // sort buffer
  int64_t next_merge_ = 0;
};

// y = S x for the symmetric matrix whose upper triangle `s` holds.
void multiply_symmetric(const SparseStorage& s, const double* x, double* y);

// Position of (i, j), i <= j, in `s`, or -1 when it is not stored.
int64_t find_entry(const SparseStorage& s, int32_t i, int32_t j);

}  // namespace qor::matrix
