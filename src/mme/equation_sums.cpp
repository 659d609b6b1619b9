// The finish of EquationSums: each lane's row sums folded, the entries of each row counted and
// the rows laid out once with their dense parts, each lane's dense rows freed as they are read.
// The lanes own disjoint runs of rows, so they are finished side by side on the summer's
// threads with the same bits as one by one.
#include "mme/equation_sums.h"

#include <algorithm>
#include <cassert>

#include "mme/relative_factor.h"
#include "mme/repeated_record_store.h"
#include "numeric/cross_products.h"
#include "numeric/thread_pool.h"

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

// Keeps of each row a in [first, last) its leading entries whose columns lie below
// column_end(a), moved down to the arrays' position `at` on: starts[a - first] gets each row's
// new start and starts[last - first] the end. `starts` may be row_starts + first itself, as a
// row's bounds are read before its start is written.
template <class ColumnEnd>
void keep_leading_entries(const std::int64_t* row_starts, std::int32_t first, std::int32_t last, ColumnEnd column_end,
                          std::int64_t at, std::uint32_t* columns, double* values, std::int64_t* starts) {
  for (std::int32_t a = first; a < last; ++a) {
    const std::int64_t from = row_starts[a];
    const std::int64_t end = row_starts[a + 1];
    const auto below = static_cast<std::uint32_t>(column_end(a));
    starts[a - first] = at;
    for (std::int64_t k = from; k < end && columns[k] < below; ++k, ++at) {
      columns[at] = columns[k];
      values[at] = values[k];
    }
  }
  starts[last - first] = at;
}

}  // namespace

EquationSums::EquationSums(std::int32_t n, std::int32_t p, std::int64_t records, std::int32_t lanes)
    : n_(n), p_(p), order_(LeadingCorner(0).order()), width_(0) {
  lanes_.reserve(static_cast<std::size_t>(std::max(lanes, 1)));
  for (std::int32_t i = 0; i < std::max(lanes, 1); ++i) lanes_.emplace_back(n);
  order_ = lanes_[0].corner.order();
  width_ = n - order_;
  lanes_.back().end_row = n;
  diagonal_.assign(static_cast<std::size_t>(width_), 0.0);
  if (width_ > 0) {
    for (Lane& lane : lanes_) lane.rows.reset(lane.first_row, lane.end_row, order_, n_, true);
  }
  const std::int32_t rows = p < order_ ? p : order_;
  if (static_cast<std::int64_t>(rows) * width_ <= std::max(kLargestBand, records)) {
    band_rows_ = rows;
    band_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width_), 0.0);
    band_touched_.assign(band_.size(), 0);
  }
}

void EquationSums::set_lane_rows(const std::vector<std::int32_t>& starts) {
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    Lane& lane = lanes_[i];
    lane.first_row = starts[i];
    lane.end_row = starts[i + 1];
    if (width_ > 0) lane.rows.reset(lane.first_row, lane.end_row, order_, n_, true);
  }
}

std::int64_t EquationSums::dense_entries(const Lane& lane, std::int32_t a) const {
  std::int64_t count = 1;
  for (std::int32_t b = a + 1; b < order_; ++b) count += lane.corner.entered(a, b) ? 1 : 0;
  if (a < band_rows_) {
    const std::uint8_t* touched = band_touched_.data() + static_cast<std::size_t>(a) * width_;
    for (std::int32_t j = 0; j < width_; ++j) count += touched[j];
  }
  return count;
}

void EquationSums::write_lane(Lane& lane, const std::int64_t* row_starts, std::uint32_t* columns,
                              double* values) const {
  const LeadingCorner& corner = lane.corner;
  for (std::int32_t a = lane.first_row; a < lane.end_row; ++a) {
    // The dense parts first: their columns are below those of the row sums.
    std::int64_t at = row_starts[a];
    columns[at] = static_cast<std::uint32_t>(a);
    values[at++] = a < order_ ? corner.sum(a, a) : diagonal_[static_cast<std::size_t>(a - order_)];
    for (std::int32_t b = a + 1; b < order_; ++b) {
      if (!corner.entered(a, b)) continue;
      columns[at] = static_cast<std::uint32_t>(b);
      values[at++] = corner.sum(a, b);
    }
    if (a < band_rows_) {
      const std::size_t row = static_cast<std::size_t>(a) * width_;
      for (std::int32_t j = 0; j < width_; ++j) {
        if (!band_touched_[row + j]) continue;
        columns[at] = static_cast<std::uint32_t>(order_ + j);
        values[at++] = band_[row + j];
      }
    }
    if (width_ == 0) continue;
    lane.rows.visit_row(a, [&](std::int32_t b, double v) {
      columns[at] = static_cast<std::uint32_t>(b);
      values[at++] = v;
    });
    lane.rows.release_row(a);
  }
}

void EquationSums::finish(AbiMatrix* c, AbiMatrix* zz, const EachLane& each_lane, AbiMatrix* xx) {
  const auto run = [&](const std::function<void(std::int32_t)>& body) {
    if (each_lane && lanes() > 1) {
      each_lane(body);
    } else {
      for (std::int32_t i = 0; i < lanes(); ++i) body(i);
    }
  };
  // Entries per row: the diagonal, the corner's and the band's entered cells, and the row
  // sums' positions; then the rows laid out once, each lane's row sums freed as they are read.
  std::vector<std::int64_t> row_starts(static_cast<std::size_t>(n_) + 1, 0);
  run([&](std::int32_t i) {
    Lane& lane = lanes_[static_cast<std::size_t>(i)];
    if (width_ > 0) lane.rows.seal();
    for (std::int32_t a = lane.first_row; a < lane.end_row; ++a) {
      row_starts[static_cast<std::size_t>(a) + 1] = dense_entries(lane, a) + (width_ > 0 ? lane.rows.entries(a) : 0);
    }
  });
  for (std::int32_t a = 0; a < n_; ++a) row_starts[a + 1] += row_starts[a];
  const auto total = static_cast<std::size_t>(row_starts[n_]);
  std::unique_ptr<std::uint32_t[]> columns(new std::uint32_t[total]);
  std::unique_ptr<double[]> values(new double[total]);
  run([&](std::int32_t i) { write_lane(lanes_[static_cast<std::size_t>(i)], row_starts.data(), columns.get(), values.get()); });
  for (Lane& lane : lanes_) lane.rows.clear();
  band_ = {};
  band_touched_ = {};

  load_rows(c, row_starts.data(), columns.get(), values.get(), 0);
  if (zz != nullptr && zz_row_ends_.empty()) {
    load_rows(zz, row_starts.data() + p_, columns.get(), values.get(), p_);
  } else if (zz != nullptr) {
    // Each random row's kept entries lead it (its diagonal, then ascending columns): moved
    // down over the entries dropped before them, within the random rows' part of the arrays,
    // which C has taken its copy from and the fixed rows (X'X below) do not share.
    assert(static_cast<std::int64_t>(zz_row_ends_.size()) == n_ - p_);
    std::vector<std::int64_t> kept(static_cast<std::size_t>(n_ - p_) + 1);
    keep_leading_entries(
        row_starts.data(), p_, n_, [&](std::int32_t a) { return p_ + zz_row_ends_[static_cast<std::size_t>(a - p_)]; },
        row_starts[static_cast<std::size_t>(p_)], columns.get(), values.get(), kept.data());
    load_rows(zz, kept.data(), columns.get(), values.get(), p_);
  }
  if (xx == nullptr) return;
  if (p_ < n_) {
    // The fixed rows' entries among the fixed columns (each row's first ones), moved to the
    // front of the arrays C and Z'Z have taken theirs from.
    keep_leading_entries(row_starts.data(), 0, p_, [&](std::int32_t) { return p_; }, 0, columns.get(), values.get(),
                         row_starts.data());
  }
  load_rows(xx, row_starts.data(), columns.get(), values.get(), 0);
}

void EquationRecordBatch::add(const std::int32_t* record_columns, const double* record_values, std::int32_t entries,
                              double y, double w, double shift) {
  columns.insert(columns.end(), record_columns, record_columns + entries);
  values.insert(values.end(), record_values, record_values + entries);
  starts.push_back(static_cast<std::int64_t>(columns.size()));
  responses.push_back(y);
  weights.push_back(w);
  shifts.push_back(shift);
}

void EquationRecordBatch::clear() {
  starts.assign(1, 0);
  columns.clear();
  values.clear();
  responses.clear();
  weights.clear();
  shifts.clear();
}

namespace {

bool column_enters(std::int32_t column, std::int32_t p, const std::vector<std::uint8_t>& mask) {
  return column < p || mask.empty() || mask[static_cast<std::size_t>(column - p)] != 0;
}

// One lane's part of a batch or of the finish, handed to a pool thread.
struct LaneItem {
  PoolItemOutcome outcome;
  const std::function<void(std::int32_t)>* body;
  std::int32_t lane;
};

void run_lane_item(void*, void* item) {
  auto* w = static_cast<LaneItem*>(item);
  run_pool_item(&w->outcome, [w] { (*w->body)(w->lane); });
}

}  // namespace

// The pool and the lanes' items of the batch being summed. The pool is shut down first: its
// workers finish what they were handed before the items and the batch go.
struct EquationRecordSummer::Threads {
  ThreadPool pool{};
  bool open = false;
  std::vector<LaneItem> items;
  std::function<void(std::int32_t)> sum_batch;
  bool in_flight = false;
  ~Threads() {
    if (open) destroy_thread_pool(&pool);
  }
};

std::int32_t equation_sum_lanes(std::int64_t records) {
  if (records < kLaneRecords) return 1;
  return std::clamp(pass_threads(), 1, 64);
}

EquationRecordSummer::EquationRecordSummer(EquationSums& sums, const std::vector<std::uint8_t>& mask, std::int32_t p,
                                           const RelativeBlockMap& blocks, double* rhs, double* shifted_rhs,
                                           double shift)
    : sums_(sums), mask_(mask), p_(p), blocks_(blocks), rhs_(rhs), shifted_rhs_(shifted_rhs), shift_(shift) {
  lane_rhs_.resize(static_cast<std::size_t>(sums_.lanes()));
  panels_.resize(static_cast<std::size_t>(sums_.lanes()));
}

EquationRecordSummer::~EquationRecordSummer() = default;

void EquationRecordSummer::start_threads() {
  if (sums_.lanes() <= 1 || single_lane_) return;
  threads_ = std::make_unique<Threads>();
  if (zpudi(&threads_->pool, sums_.lanes(), 0, run_lane_item) != 0) {
    destroy_thread_pool(&threads_->pool);
    threads_.reset();  // the lanes run one after another on the step's thread
    return;
  }
  threads_->open = true;
  threads_->sum_batch = [this](std::int32_t lane) { add_lane(lane, summing_); };
}

// Contiguous runs of rows with about as much of the batch's work each: the cost of the terms a
// row receives (one per entry at or after its own in a record, a logged term costing more than
// a dense one). Each lane in turn takes its share of the work left: a row heavier than a share (a
// fixed effect's, which takes terms from nearly every record) fills a lane alone, and the lanes
// after it share the rest. Every lane also reads every record of a batch. Where the busiest lane
// would still do most of what one lane does (records of few entries whose work lies mostly in
// the fixed effects' rows), the lanes cannot gain: one lane takes every row, on the step's
// thread.
void EquationRecordSummer::split_rows(const EquationRecordBatch& batch) {
  split_ = true;
  const std::int32_t lanes = sums_.lanes();
  if (lanes <= 1) return;
  std::vector<std::int64_t> terms;
  std::int64_t total = 0;
  for (std::int64_t r = 0; r < batch.size(); ++r) {
    const std::int64_t first = batch.starts[static_cast<std::size_t>(r)];
    const std::int64_t end = batch.starts[static_cast<std::size_t>(r) + 1];
    for (std::int64_t k = first; k < end; ++k) {
      const std::int32_t a = batch.columns[static_cast<std::size_t>(k)];
      if (a < 0) continue;
      if (static_cast<std::size_t>(a) >= terms.size()) terms.resize(static_cast<std::size_t>(a) + 1, 0);
      std::int64_t cost = 0;
      for (std::int64_t l = k; l < end; ++l) {
        const std::int32_t b = batch.columns[static_cast<std::size_t>(l)];
        cost += b >= a ? sums_.term_cost(a, b) : 1;
      }
      terms[static_cast<std::size_t>(a)] += cost;
      total += cost;
    }
  }
  std::vector<std::int32_t> starts(static_cast<std::size_t>(lanes) + 1, 0);
  std::int64_t seen = 0;  // work of the rows given out
  std::int64_t busiest = 0;
  std::size_t a = 0;
  std::int32_t lane = 1;
  for (; lane < lanes && a < terms.size(); ++lane) {
    // Lane lane - 1 takes rows until it holds its share of the work left to it and the lanes
    // after it.
    const std::int64_t left = total - seen;
    const std::int64_t sharing = lanes - lane + 1;
    std::int64_t taken = 0;
    while (a < terms.size() && taken * sharing < left) taken += terms[a++];
    seen += taken;
    busiest = std::max(busiest, taken);
    starts[static_cast<std::size_t>(lane)] = static_cast<std::int32_t>(a);
  }
  busiest = std::max(busiest, total - seen);
  const std::int32_t n = sums_.order();
  for (; lane <= lanes; ++lane) starts[static_cast<std::size_t>(lane)] = n;
  for (std::int32_t i = 1; i <= lanes; ++i) {
    starts[static_cast<std::size_t>(i)] = std::clamp(starts[static_cast<std::size_t>(i)], starts[static_cast<std::size_t>(i) - 1], n);
  }
  starts[static_cast<std::size_t>(lanes)] = n;
  // Every lane reads each entry of the batch once.
  const auto read = static_cast<std::int64_t>(batch.columns.size());
  if ((busiest + read) * kLeastLaneGain > (total + read) * kLaneGainUnit) {
    std::fill(starts.begin() + 1, starts.end(), n);
    single_lane_ = true;
  }
  sums_.set_lane_rows(starts);
}

void EquationRecordSummer::find_dense_columns(const EquationRecordBatch& batch, std::int64_t first, std::int64_t end,
                                              DensePanel& panel) const {
  std::vector<std::int32_t>& dense = panel.columns;
  dense.clear();
  // The first record's entering columns, then those of them each later record has too (both
  // lists ascending: one merge a record).
  for (std::int64_t r = first; r < end; ++r) {
    const std::int64_t from = batch.starts[static_cast<std::size_t>(r)];
    const std::int64_t to = batch.starts[static_cast<std::size_t>(r) + 1];
    const std::int32_t* col = batch.columns.data();
    for (std::int64_t k = from + 1; k < to; ++k) {
      if (col[k] <= col[k - 1]) {
        dense.clear();
        return;
      }
    }
    if (r == first) {
      for (std::int64_t k = from; k < to; ++k) {
        if (column_enters(col[k], p_, mask_)) dense.push_back(col[k]);
      }
    } else {
      std::size_t kept = 0;
      std::int64_t k = from;
      for (const std::int32_t c : dense) {
        while (k < to && col[k] < c) ++k;
        if (k < to && col[k] == c) dense[kept++] = c;
      }
      dense.resize(kept);
    }
    if (static_cast<std::int32_t>(dense.size()) < kLeastPanelColumns) {
      dense.clear();
      return;
    }
  }
}

void EquationRecordSummer::add_dense_pairs(std::int32_t lane, const EquationRecordBatch& batch, std::int64_t first,
                                           std::int64_t end, DensePanel& panel) {
  const std::vector<std::int32_t>& dense = panel.columns;
  const auto columns = static_cast<std::int32_t>(dense.size());
  const std::int64_t records = end - first;
  // The panel's values by dense column, each column's records in sequence.
  panel.values.resize(static_cast<std::size_t>(columns * records));
  bool weighted = false;
  for (std::int64_t r = first; r < end; ++r) weighted |= batch.weights[static_cast<std::size_t>(r)] != 1.0;
  panel.weighted.resize(weighted ? panel.values.size() : 0);
  for (std::int64_t t = 0; t < records; ++t) {
    // Every dense column is among the record's (ascending) columns.
    std::int64_t k = batch.starts[static_cast<std::size_t>(first + t)];
    const double w = batch.weights[static_cast<std::size_t>(first + t)];
    for (std::int32_t s = 0; s < columns; ++s) {
      while (batch.columns[static_cast<std::size_t>(k)] < dense[static_cast<std::size_t>(s)]) ++k;
      assert(k < batch.starts[static_cast<std::size_t>(first + t) + 1]);
      const double x = batch.values[static_cast<std::size_t>(k)];
      const std::size_t at = static_cast<std::size_t>(s * records + t);
      panel.values[at] = x;
      if (weighted) panel.weighted[at] = w * x;
    }
  }
  // The lane's rows among the dense columns, a block of rows of w x' x at a time; each sum goes
  // to its position as one term (w x_a times x_b, as a record's own term is made).
  const std::int32_t first_row = sums_.first_row(lane), end_row = sums_.end_row(lane);
  const auto own_first = static_cast<std::int32_t>(std::lower_bound(dense.begin(), dense.end(), first_row) - dense.begin());
  const auto own_end = static_cast<std::int32_t>(std::lower_bound(dense.begin(), dense.end(), end_row) - dense.begin());
  constexpr std::int32_t kBlockRows = 32;
  panel.block.resize(static_cast<std::size_t>(std::min(kBlockRows, columns)) * static_cast<std::size_t>(columns));
  const double* scaled = weighted ? panel.weighted.data() : panel.values.data();
  for (std::int32_t r0 = own_first; r0 < own_end; r0 += kBlockRows) {
    const std::int32_t rows = std::min(kBlockRows, own_end - r0);
    upper_cross_product_rows(scaled, panel.values.data(), records, static_cast<int>(records), columns, r0, rows,
                             panel.block.data());
    for (std::int32_t r = 0; r < rows; ++r) {
      const std::int32_t a = dense[static_cast<std::size_t>(r0 + r)];
      const double* sums = panel.block.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(columns);
      for (std::int32_t j = r0 + r; j < columns; ++j) sums_.add(lane, a, dense[static_cast<std::size_t>(j)], sums[j]);
    }
  }
  if (blocks_.empty()) return;
  // The places the relative-factor form fills beside each dense pair, once a panel: each
  // record would add the same zeros there.
  for (std::int32_t s = 0; s < columns; ++s) {
    for (std::int32_t j = s; j < columns; ++j) {
      add_block_places(lane, dense[static_cast<std::size_t>(s)], dense[static_cast<std::size_t>(j)]);
    }
  }
}

void EquationRecordSummer::add_record(std::int32_t lane, const EquationRecordBatch& batch, std::int64_t r,
                                      DensePanel& panel, double* rhs, double* shifted_rhs) {
  const bool closure = !blocks_.empty();
  const std::int32_t first_row = sums_.first_row(lane);
  const std::int64_t first = batch.starts[static_cast<std::size_t>(r)];
  const std::int32_t entries = static_cast<std::int32_t>(batch.starts[static_cast<std::size_t>(r) + 1] - first);
  const std::int32_t* col = batch.columns.data() + first;
  const double* x = batch.values.data() + first;
  const double w = batch.weights[static_cast<std::size_t>(r)];
  const double y = batch.responses[static_cast<std::size_t>(r)];
  const double shifted_y = y - shift_ - batch.shifts[static_cast<std::size_t>(r)];
  // With a panel: which entries are its dense columns, and the entering ones that are not.
  const bool dense = !panel.columns.empty();
  if (dense) {
    panel.in_panel.assign(static_cast<std::size_t>(entries), 0);
    panel.rest.clear();
    std::size_t s = 0;
    for (std::int32_t k = 0; k < entries; ++k) {
      if (s < panel.columns.size() && col[k] == panel.columns[s]) {
        panel.in_panel[static_cast<std::size_t>(k)] = 1;
        ++s;
      } else if (column_enters(col[k], p_, mask_)) {
        panel.rest.push_back(k);
      }
    }
  }
  // Term (k, l), l >= k, of an entering entry k.
  const auto add_pair = [&](std::int32_t k, std::int32_t l, bool own, double a) {
    if (!column_enters(col[l], p_, mask_)) return;
    if (own) sums_.add(lane, col[k], col[l], x[l] * a);
    if (closure) add_block_places(lane, col[k], col[l]);
  };
  std::size_t next_rest = 0;  // the first entry of `rest` past k
  for (std::int32_t k = 0; k < entries; ++k) {
    if (!column_enters(col[k], p_, mask_)) continue;
    const bool own = sums_.owns(lane, col[k]);
    if (!own && !closure) continue;
    const double a = w * x[k];
    if (dense && panel.in_panel[static_cast<std::size_t>(k)]) {
      // Its pairs with the other dense columns are the panel's.
      while (next_rest < panel.rest.size() && panel.rest[next_rest] <= k) ++next_rest;
      for (std::size_t i = next_rest; i < panel.rest.size(); ++i) add_pair(k, panel.rest[i], own, a);
    } else {
      for (std::int32_t l = k; l < entries; ++l) add_pair(k, l, own, a);
    }
    if (!own || rhs == nullptr) continue;
    rhs[col[k] - first_row] += a * y;
    if (shifted_rhs != nullptr) shifted_rhs[col[k] - first_row] += a * shifted_y;
  }
}

void EquationRecordSummer::add_block_places(std::int32_t lane, std::int32_t a, std::int32_t b) {
  // The span of column x's block in the relative-factor form (x alone outside the blocks).
  const auto span = [&](std::int32_t x, std::int32_t* lo, std::int32_t* hi) {
    const std::int32_t f = blocks_.first[static_cast<std::size_t>(x)];
    *lo = f < 0 ? x : f;
    *hi = f < 0 ? x + 1 : f + blocks_.order[static_cast<std::size_t>(x)];
  };
  std::int32_t a0, a1, b0, b1;
  span(a, &a0, &a1);
  span(b, &b0, &b1);
  if (a1 - a0 == 1 && b1 - b0 == 1) return;
  for (std::int32_t i = a0; i < a1; ++i) {
    for (std::int32_t j = b0; j < b1; ++j) {
      if (i == a && j == b) continue;
      const std::int32_t row = std::min(i, j);
      if (sums_.owns(lane, row)) sums_.add(lane, row, std::max(i, j), 0.0);
    }
  }
}

void EquationRecordSummer::add_lane(std::int32_t lane, const EquationRecordBatch& batch) {
  // The lane sums rhs (and shifted rhs) of its rows in its own copy, so that no two threads
  // write one cache line: a lane owning a fixed-effect row adds to it at almost every record.
  // The copy is taken at the first batch and put back once, by finish().
  const std::int32_t first_row = sums_.first_row(lane);
  const std::int32_t rows = sums_.end_row(lane) - first_row;
  double* rhs = nullptr;
  double* shifted_rhs = nullptr;
  if (rhs_ != nullptr) {
    std::vector<double>& own_rhs = lane_rhs_[static_cast<std::size_t>(lane)];
    const std::size_t own_size = static_cast<std::size_t>(rows) * (shifted_rhs_ != nullptr ? 2 : 1);
    const bool first_batch = own_rhs.size() != own_size;
    own_rhs.resize(own_size);
    rhs = own_rhs.data();  // row a at a - first_row
    shifted_rhs = shifted_rhs_ != nullptr ? rhs + rows : nullptr;
    if (first_batch) {
      std::copy(rhs_ + first_row, rhs_ + first_row + rows, rhs);
      if (shifted_rhs != nullptr) std::copy(shifted_rhs_ + first_row, shifted_rhs_ + first_row + rows, shifted_rhs);
    }
  }
  DensePanel& panel = panels_[static_cast<std::size_t>(lane)];
  for (std::int64_t first = 0; first < batch.size(); first += kPanelRecords) {
    const std::int64_t end = std::min(batch.size(), first + kPanelRecords);
    find_dense_columns(batch, first, end, panel);
    if (!panel.columns.empty()) add_dense_pairs(lane, batch, first, end, panel);
    for (std::int64_t r = first; r < end; ++r) add_record(lane, batch, r, panel, rhs, shifted_rhs);
  }
}

void EquationRecordSummer::put_back_lane_rhs() {
  if (!split_ || rhs_ == nullptr) return;
  for (std::int32_t lane = 0; lane < sums_.lanes(); ++lane) {
    const std::int32_t first_row = sums_.first_row(lane);
    const std::int32_t rows = sums_.end_row(lane) - first_row;
    const std::vector<double>& own_rhs = lane_rhs_[static_cast<std::size_t>(lane)];
    if (own_rhs.size() < static_cast<std::size_t>(rows)) continue;  // the lane summed no batch
    std::copy(own_rhs.begin(), own_rhs.begin() + rows, rhs_ + first_row);
    if (shifted_rhs_ != nullptr) std::copy(own_rhs.begin() + rows, own_rhs.begin() + 2 * rows, shifted_rhs_ + first_row);
  }
}

void EquationRecordSummer::add(EquationRecordBatch& batch) {
  if (batch.size() == 0) return;
  wait_for_lanes();
  if (!split_) {
    split_rows(batch);
    start_threads();
  }
  const std::int64_t records = batch.records;
  std::swap(summing_, batch);
  batch.records = records;
  batch.clear();
  const std::int32_t lanes = lanes_in_use();
  if (threads_ == nullptr) {
    for (std::int32_t lane = 0; lane < lanes; ++lane) add_lane(lane, summing_);
    return;
  }
  Threads& t = *threads_;
  t.items.resize(static_cast<std::size_t>(lanes));
  for (std::int32_t lane = 0; lane < lanes; ++lane) {
    t.items[static_cast<std::size_t>(lane)] = LaneItem{{}, &t.sum_batch, lane};
    enqueue_pool_work(&t.pool, &t.items[static_cast<std::size_t>(lane)]);
  }
  t.in_flight = true;
}

void EquationRecordSummer::wait_for_lanes() {
  if (threads_ == nullptr || !threads_->in_flight) return;
  threads_->in_flight = false;
  finish_pool_batch(zpudlwt(&threads_->pool), threads_->items.data(), sums_.lanes(),
                    "summing the mixed-model equations failed on a thread");
}

void EquationRecordSummer::each_lane(const std::function<void(std::int32_t)>& body) {
  const std::int32_t lanes = sums_.lanes();
  std::vector<LaneItem> items(static_cast<std::size_t>(lanes));
  for (std::int32_t lane = 0; lane < lanes; ++lane) {
    items[static_cast<std::size_t>(lane)] = LaneItem{{}, &body, lane};
    enqueue_pool_work(&threads_->pool, &items[static_cast<std::size_t>(lane)]);
  }
  finish_pool_batch(zpudlwt(&threads_->pool), items.data(), lanes, "summing the mixed-model equations failed on a thread");
}

void EquationRecordSummer::finish(AbiMatrix* c, AbiMatrix* zz, AbiMatrix* xx) {
  wait_for_lanes();
  put_back_lane_rhs();
  panels_.clear();
  if (threads_ == nullptr) {
    sums_.finish(c, zz, {}, xx);
  } else {
    sums_.finish(c, zz, [this](const std::function<void(std::int32_t)>& body) { each_lane(body); }, xx);
  }
}
