// The finish of EquationSums: the logged terms sorted by column and then by row (two stable
// counting sorts), the rows laid out once with their dense parts, and equal positions summed
// in arrival order while the terms are written.
#include "mme/equation_sums.h"

#include <algorithm>

#include "host/step_codes.h"

using AbiMatrix = qor::abi::MatrixObject;

namespace {

// Rows `row_starts` (order m->order) of the given arrays into m, columns less `shift`.
void load_rows(AbiMatrix* m, const std::int64_t* row_starts, const std::uint32_t* columns, const double* values,
               std::int32_t shift) {
  if (m == nullptr || m->methods == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  if (m->methods->mx_load_rows != nullptr) {
    const std::int32_t code = m->methods->mx_load_rows(m, row_starts, columns, values, shift);
    if (code != 0) end_step_on_matrix_code(code);
    return;
  }
  // A method table without the load: the same entries one by one.
  for (std::int32_t i = 0; i < m->order; ++i) {
    for (std::int64_t k = row_starts[i]; k < row_starts[i + 1]; ++k) {
      add_matrix_element(m, i, static_cast<std::int32_t>(columns[k]) - shift, values[k]);
    }
  }
}

}  // namespace

EquationSums::EquationSums(std::int32_t n, std::int32_t p, std::int64_t records)
    : corner_(n), n_(n), p_(p), order_(corner_.order()), width_(n - order_) {
  diagonal_.assign(static_cast<std::size_t>(width_), 0.0);
  column_counts_.assign(static_cast<std::size_t>(width_) + 1, 0);
  if (width_ > 0) latest_term_.assign(static_cast<std::size_t>(n), -1);
  const std::int32_t rows = p < order_ ? p : order_;
  if (static_cast<std::int64_t>(rows) * width_ <= std::max(kLargestBand, records)) {
    band_rows_ = rows;
    band_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width_), 0.0);
    band_touched_.assign(band_.size(), 0);
  }
}

void EquationSums::finish(AbiMatrix* c, AbiMatrix* zz) {
  const std::int64_t logged =
      chunks_.empty() ? 0 : static_cast<std::int64_t>(chunks_.size() - 1) * kChunkTerms + used_;

  // By column: column_counts_ becomes the start of each column's terms.
  std::vector<std::int64_t>& starts = column_counts_;
  std::int64_t sum = 0;
  for (std::int64_t& s : starts) {
    const std::int64_t count = s;
    s = sum;
    sum += count;
  }
  std::unique_ptr<std::int32_t[]> term_rows(new std::int32_t[static_cast<std::size_t>(logged)]);
  std::unique_ptr<double[]> term_values(new double[static_cast<std::size_t>(logged)]);
  {
    std::vector<std::int64_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t h = 0; h < chunks_.size(); ++h) {
      const std::int64_t count = h + 1 == chunks_.size() ? used_ : kChunkTerms;
      const Term* t = chunks_[h].get();
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t k = next[static_cast<std::size_t>(t[i].column - order_)]++;
        term_rows[k] = t[i].row;
        term_values[k] = t[i].value;
      }
      chunks_[h].reset();
    }
    chunks_.clear();
    used_ = kChunkTerms;
    latest_term_ = {};
  }

  // Entries per row: the diagonal, the corner's and the band's entered cells, and the distinct
  // logged columns.
  std::vector<std::int64_t> row_starts(static_cast<std::size_t>(n_) + 1, 0);
  std::vector<std::int32_t> last(static_cast<std::size_t>(n_), -1);
  for (std::int32_t j = 0; j < width_; ++j) {
    const std::int32_t column = order_ + j;
    for (std::int64_t k = starts[j]; k < starts[j + 1]; ++k) {
      const std::int32_t r = term_rows[k];
      if (last[r] != column) {
        last[r] = column;
        ++row_starts[r + 1];
      }
    }
  }
  for (std::int32_t a = 0; a < n_; ++a) {
    std::int64_t count = 1;
    for (std::int32_t b = a + 1; b < order_; ++b) count += corner_.entered(a, b) ? 1 : 0;
    if (a < band_rows_) {
      const std::uint8_t* touched = band_touched_.data() + static_cast<std::size_t>(a) * width_;
      for (std::int32_t j = 0; j < width_; ++j) count += touched[j];
    }
    row_starts[a + 1] += row_starts[a] + count;
  }
  const auto total = static_cast<std::size_t>(row_starts[n_]);
  std::unique_ptr<std::uint32_t[]> columns(new std::uint32_t[total]);
  std::unique_ptr<double[]> values(new double[total]);

  // The dense parts first in each row: their columns are below the logged ones.
  std::vector<std::int64_t> next(static_cast<std::size_t>(n_));  // next free position by row
  for (std::int32_t a = 0; a < n_; ++a) {
    std::int64_t at = row_starts[a];
    columns[at] = static_cast<std::uint32_t>(a);
    values[at++] = a < order_ ? corner_.sum(a, a) : diagonal_[static_cast<std::size_t>(a - order_)];
    for (std::int32_t b = a + 1; b < order_; ++b) {
      if (!corner_.entered(a, b)) continue;
      columns[at] = static_cast<std::uint32_t>(b);
      values[at++] = corner_.sum(a, b);
    }
    if (a < band_rows_) {
      const std::size_t row = static_cast<std::size_t>(a) * width_;
      for (std::int32_t j = 0; j < width_; ++j) {
        if (!band_touched_[row + j]) continue;
        columns[at] = static_cast<std::uint32_t>(order_ + j);
        values[at++] = band_[row + j];
      }
    }
    next[a] = at;
  }
  // The logged terms, column by column: each row receives its columns in ascending order, and
  // the terms of one position arrive in the order they were logged.
  std::fill(last.begin(), last.end(), -1);
  for (std::int32_t j = 0; j < width_; ++j) {
    const std::int32_t column = order_ + j;
    const std::int64_t end = starts[j + 1];
    for (std::int64_t k = starts[j]; k < end; ++k) {
      const std::int32_t r = term_rows[k];
      if (last[r] != column) {
        last[r] = column;
        const std::int64_t at = next[r]++;
        columns[at] = static_cast<std::uint32_t>(column);
        values[at] = term_values[k];
      } else {
        values[next[r] - 1] += term_values[k];
      }
    }
  }
  term_rows.reset();
  term_values.reset();

  load_rows(c, row_starts.data(), columns.get(), values.get(), 0);
  if (zz != nullptr) load_rows(zz, row_starts.data() + p_, columns.get(), values.get(), p_);
}
