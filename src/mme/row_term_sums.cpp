// The fold of RowTermSums: the log's terms and the rows' earlier sums gathered by row (a
// counting sort, the earlier sums first), each row's sorted by column (stable; a long row summed
// through a dense scratch row instead) and equal positions summed in that order; then the rows
// that came out dense moved to dense rows and the others packed.
#include "mme/row_term_sums.h"

#include <algorithm>

void RowTermSums::reset(std::int32_t first, std::int32_t end, std::int32_t low, std::int32_t n, bool join) {
  first_ = first;
  end_ = end;
  low_ = low;
  n_ = n;
  join_ = join;
  latest_ = {};
  clear();
}

void RowTermSums::clear() {
  chunks_.clear();
  used_ = kChunkTerms;
  current_ = nullptr;
  if (join_) latest_.assign(static_cast<std::size_t>(end_ - first_), -1);
  fold_at_ = kFoldTerms;
  kept_starts_ = {};
  kept_.reset();
  dense_from_ = {};
  dense_ = std::vector<DenseRow>();
  scratch_.reset();
  scratch_marked_.reset();
}

void RowTermSums::log_in_new_chunk(std::size_t r, std::int32_t a, std::int32_t b, double v) {
  if (logged() >= fold_at_) {
    fold();
    if (!dense_from_.empty() && b >= dense_from_[r]) {
      add_dense(r, b, v);
      return;
    }
  }
  chunks_.push_back(std::unique_ptr<Term[]>(new Term[kChunkTerms]));
  current_ = chunks_.back().get();
  used_ = 0;
  if (join_) latest_[r] = static_cast<std::int64_t>(chunks_.size() - 1) * kChunkTerms;
  current_[used_++] = Term{a, b, v};
}

namespace {

// Sorts a row's terms by column, keeping arrival order among equal columns, then sums each
// column's terms in that order into its first place. Returns how many distinct columns are
// left at the front. (The sort's buffer is asked for without throwing: without it the sort runs
// in place, more slowly.)
std::int64_t sort_and_sum_row(RowTermSums::RowTerm* terms, std::int64_t count) {
  using RowTerm = RowTermSums::RowTerm;
  bool ordered = true;
  for (std::int64_t i = 1; i < count && ordered; ++i) ordered = terms[i - 1].column <= terms[i].column;
  if (!ordered) {
    std::stable_sort(terms, terms + count, [](const RowTerm& x, const RowTerm& y) { return x.column < y.column; });
  }
  std::int64_t kept = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    if (kept > 0 && terms[kept - 1].column == terms[i].column) {
      terms[kept - 1].value += terms[i].value;
    } else {
      terms[kept++] = terms[i];
    }
  }
  return kept;
}

}  // namespace

std::int64_t RowTermSums::sum_through_scratch(RowTerm* terms, std::int64_t count) {
  double* dense = scratch_.get();
  std::uint8_t* marked = scratch_marked_.get();
  std::int32_t lo = n_ - low_;
  std::int32_t hi = -1;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int32_t j = terms[i].column - low_;
    if (marked[j]) {
      dense[j] += terms[i].value;
    } else {
      marked[j] = 1;
      dense[j] = terms[i].value;
      lo = std::min(lo, j);
      hi = std::max(hi, j);
    }
  }
  std::int64_t kept = 0;
  for (std::int32_t j = lo; j <= hi; ++j) {
    if (!marked[j]) continue;
    marked[j] = 0;
    terms[kept++] = RowTerm{low_ + j, dense[j]};
  }
  return kept;
}

void RowTermSums::make_dense(std::size_t r, const RowTerm* terms, std::int64_t count) {
  if (dense_from_.empty()) {
    dense_from_.assign(static_cast<std::size_t>(end_ - first_), n_);
    dense_.resize(static_cast<std::size_t>(end_ - first_));
  }
  const std::int32_t from = terms[0].column;
  const auto width = static_cast<std::size_t>(n_ - from);
  DenseRow& d = dense_[r];
  d.values.reset(new double[width]());
  d.touched.reset(new std::uint8_t[width]());
  for (std::int64_t k = 0; k < count; ++k) {
    const auto j = static_cast<std::size_t>(terms[k].column - from);
    d.values[j] = terms[k].value;
    d.touched[j] = 1;
  }
  dense_from_[r] = from;
}

void RowTermSums::fold() {
  if (logged() == 0) return;
  const auto rows = static_cast<std::size_t>(end_ - first_);
  // Each row's earlier sums, then its logged terms in arrival order, the chunks freed as they
  // are read.
  std::vector<std::int64_t> starts(rows + 1, 0);
  if (!kept_starts_.empty()) {
    for (std::size_t r = 0; r < rows; ++r) starts[r + 1] = kept_starts_[r + 1] - kept_starts_[r];
  }
  for (std::size_t h = 0; h < chunks_.size(); ++h) {
    const std::int64_t count = h + 1 == chunks_.size() ? used_ : kChunkTerms;
    const Term* t = chunks_[h].get();
    for (std::int64_t i = 0; i < count; ++i) ++starts[static_cast<std::size_t>(t[i].row - first_) + 1];
  }
  for (std::size_t r = 0; r < rows; ++r) starts[r + 1] += starts[r];
  std::unique_ptr<RowTerm[]> terms(new RowTerm[static_cast<std::size_t>(starts[rows])]);
  std::vector<std::int64_t> next(starts.begin(), starts.end() - 1);
  if (!kept_starts_.empty()) {
    for (std::size_t r = 0; r < rows; ++r) {
      const RowTerm* from = kept_.get() + kept_starts_[r];
      const std::int64_t count = kept_starts_[r + 1] - kept_starts_[r];
      std::copy(from, from + count, terms.get() + next[r]);
      next[r] += count;
    }
    kept_.reset();
  }
  std::int64_t longest = 0;
  for (std::size_t h = 0; h < chunks_.size(); ++h) {
    const std::int64_t count = h + 1 == chunks_.size() ? used_ : kChunkTerms;
    const Term* t = chunks_[h].get();
    for (std::int64_t i = 0; i < count; ++i) {
      terms[next[static_cast<std::size_t>(t[i].row - first_)]++] = RowTerm{t[i].column, t[i].value};
    }
    chunks_[h].reset();
  }
  chunks_.clear();
  used_ = kChunkTerms;
  current_ = nullptr;
  if (join_) std::fill(latest_.begin(), latest_.end(), -1);
  for (std::size_t r = 0; r < rows; ++r) longest = std::max(longest, starts[r + 1] - starts[r]);
  const std::int64_t columns = n_ - low_;
  const auto through_scratch = [&](std::int64_t count) { return count >= kDenseRowTerms && count * 8 >= columns; };
  if (through_scratch(longest)) {
    scratch_.reset(new double[static_cast<std::size_t>(columns)]);
    scratch_marked_.reset(new std::uint8_t[static_cast<std::size_t>(columns)]());
  }

  // Each row summed, made dense when its positions fill its columns from the first one on (the
  // dense row then takes no more room than the list), else packed after the rows before it.
  kept_starts_.assign(rows + 1, 0);
  std::int64_t packed = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    RowTerm* row = terms.get() + starts[r];
    const std::int64_t count = starts[r + 1] - starts[r];
    std::int64_t kept = through_scratch(count) ? sum_through_scratch(row, count) : sort_and_sum_row(row, count);
    const bool dense = !dense_from_.empty() && dense_from_[r] < n_;
    if (!dense && kept >= kLeastDenseRow && 16 * kept >= 9 * static_cast<std::int64_t>(n_ - row[0].column)) {
      make_dense(r, row, kept);
      kept = 0;
    }
    std::copy(row, row + kept, terms.get() + packed);
    kept_starts_[r] = packed;
    packed += kept;
  }
  kept_starts_[rows] = packed;
  kept_ = std::move(terms);
  scratch_.reset();
  scratch_marked_.reset();
  fold_at_ = std::max<std::int64_t>(kFoldTerms, packed + static_cast<std::int64_t>(rows));
}

void RowTermSums::seal() {
  fold();
  latest_ = {};
}

std::int64_t RowTermSums::entries(std::int32_t a) const {
  const std::size_t r = static_cast<std::size_t>(a - first_);
  std::int64_t count = kept_starts_.empty() ? 0 : kept_starts_[r + 1] - kept_starts_[r];
  if (dense_from_.empty() || dense_from_[r] >= n_) return count;
  const DenseRow& d = dense_[r];
  for (std::int32_t j = 0; j < n_ - dense_from_[r]; ++j) count += d.touched[j];
  return count;
}

void RowTermSums::release_row(std::int32_t a) {
  const std::size_t r = static_cast<std::size_t>(a - first_);
  if (dense_from_.empty()) return;
  dense_[r] = DenseRow{};
}
