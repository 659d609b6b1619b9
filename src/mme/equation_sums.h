// Sums of C's data part (and of Z'Z) over the records of one build, turned into C's finished
// rows in one go. Dense arrays hold what is cheap to keep dense: the leading corner, the rows of
// the fixed effects, and the diagonal. The other terms (the off-diagonal pairs outside the
// corner and the band) go to RowTermSums, which logs them and folds the log into sums by row
// as it grows, so that a model of many dense columns holds its positions once and not once
// per record. Each entry sums its terms in the order they arrive and only entries that
// received a term enter the matrices, so values and pattern are those of inserting every term.
// Every row also gets its diagonal, so that the in-place update and the factorization find it
// even for a column the data leave empty. Z'Z is the random rows of the same arrays, columns
// shifted by p, or (keep_in_zz) the part of them its readers take.
//
// The sums can be split into lanes, each owning a run of C's rows: a lane keeps the corner's
// rows and the row sums of its own rows, and the records are summed by every lane in record
// order, each adding the terms of its rows only (add_records). Every position then receives its
// terms in the same order whatever the number of lanes, so the sums are the same bits on one
// thread or many. The lanes are finished side by side too: each lays out its own rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "mme/equation_records.h"
#include "mme/leading_corner.h"
#include "mme/row_term_sums.h"

// Aligned to cache lines of its own: the lanes' threads read its members at every term while the
// step's thread, gathering the next batch, writes the locals it sits among on the stack.
class alignas(64) EquationSums {
 public:
  // Fixed-effect rows are kept dense up to this many cells (9 bytes each), or up to one cell
  // per record: past that a record's terms could not fill the band, below it the band takes
  // less room than the row sums would (16 bytes a term).
  static constexpr std::int64_t kLargestBand = std::int64_t{1} << 22;

  // C of order n whose first p columns are the fixed effects, summed over `records` records, in
  // `lanes` lanes (rows 0 to n - 1 all in lane 0 until set_lane_rows).
  EquationSums(std::int32_t n, std::int32_t p, std::int64_t records = 0, std::int32_t lanes = 1);

  std::int32_t lanes() const { return static_cast<std::int32_t>(lanes_.size()); }
  std::int32_t order() const { return n_; }
  // Lane i owns rows [starts[i], starts[i + 1]); starts holds lanes() + 1 ascending rows from 0
  // to n. Only before the first term.
  void set_lane_rows(const std::vector<std::int32_t>& starts);
  std::int32_t first_row(std::int32_t lane) const { return lanes_[static_cast<std::size_t>(lane)].first_row; }
  std::int32_t end_row(std::int32_t lane) const { return lanes_[static_cast<std::size_t>(lane)].end_row; }
  bool owns(std::int32_t lane, std::int32_t a) const {
    const Lane& l = lanes_[static_cast<std::size_t>(lane)];
    return a >= l.first_row && a < l.end_row;
  }

  // What summing a term at (a, b), a <= b, costs beside one in the leading corner, the band or
  // the diagonal: a logged term also finds its row's latest term and is gathered, sorted and
  // summed again at the finish.
  static constexpr std::int64_t kLoggedTermCost = 3;
  std::int64_t term_cost(std::int32_t a, std::int32_t b) const {
    return b < order_ || a == b || a < band_rows_ ? 1 : kLoggedTermCost;
  }

  // Element (a, b), a <= b, of C (and of Z'Z when a is a random column), in the lane owning a.
  void add(std::int32_t a, std::int32_t b, double v) { add(lane_of(a), a, b, v); }
  void add(std::int32_t lane, std::int32_t a, std::int32_t b, double v) {
    Lane& own = lanes_[static_cast<std::size_t>(lane)];
    if (b < order_) {
      own.corner.add(nullptr, a, b, v);
    } else if (a == b) {
      const std::size_t k = static_cast<std::size_t>(a - order_);
      diagonal_[k] += v;
    } else if (a < band_rows_) {
      const std::size_t k = static_cast<std::size_t>(a) * static_cast<std::size_t>(width_) + (b - order_);
      band_[k] += v;
      band_touched_[k] = 1;
    } else {
      own.rows.add(a, b, v);
    }
  }

  // Runs body(lane) once for every lane, on whichever threads, and returns when all have run.
  using EachLane = std::function<void(const std::function<void(std::int32_t)>& body)>;

  // Gives c its rows, every row with its diagonal, zz (when given) the rows from p on, and xx
  // (when given) the leading p x p block (X'WX, which is X'X when every weight is 1); a failed
  // call ends the step. The sums are spent. The lanes are finished through `each_lane` when it
  // is given (the same bits either way), else one after another.
  void finish(qor::abi::MatrixObject* c, qor::abi::MatrixObject* zz, const EachLane& each_lane = {},
              qor::abi::MatrixObject* xx = nullptr);

  // Z'Z then keeps of each random row j only its columns below ends[j] (counted among the
  // random columns, ends[j] > j): its diagonal and the entries inside j's G block, all that
  // the G-inverse updates read of it. C holds the rest. Without it (empty), Z'Z gets whole rows.
  void keep_in_zz(std::vector<std::int32_t> ends) { zz_row_ends_ = std::move(ends); }

 private:
  // What a lane keeps of its own rows: their corner entries and their other terms.
  // Aligned to a cache line: the lanes write their own sums side by side.
  struct alignas(64) Lane {
    explicit Lane(std::int32_t n) : corner(n) {}
    LeadingCorner corner;
    RowTermSums rows;
    std::int32_t first_row = 0;
    std::int32_t end_row = 0;
  };

  // Entries of row a outside the row sums: its diagonal and its corner and band cells.
  std::int64_t dense_entries(const Lane& lane, std::int32_t a) const;
  // Writes the lane's rows at their places of the finished arrays, freeing its dense rows.
  void write_lane(Lane& lane, const std::int64_t* row_starts, std::uint32_t* columns, double* values) const;

  std::int32_t lane_of(std::int32_t a) const {
    std::int32_t lane = 0;
    while (lane + 1 < lanes() && a >= lanes_[static_cast<std::size_t>(lane)].end_row) ++lane;
    return lane;
  }

  std::vector<Lane> lanes_;
  std::int32_t n_;
  std::int32_t p_;
  std::int32_t order_;  // columns below this are summed in the corner
  std::int32_t width_;  // columns at or above it
  std::int32_t band_rows_ = 0;
  std::vector<double> band_;
  std::vector<std::uint8_t> band_touched_;
  std::vector<double> diagonal_;  // columns from order_ (every diagonal enters C)
  std::vector<std::int32_t> zz_row_ends_;  // keep_in_zz
};

// Adds the products of one record's fixed-effect entries (its leading entries below p), each
// times w, to the sums of X'X (order p).
void add_fixed_crossproducts(const EquationRecord& record, std::int32_t p, double w, EquationSums& xx);

// Usable records gathered for summing: per record its entries (columns and values), the
// response and the weight.
struct EquationRecordBatch {
  // Records a batch holds by default: the lanes meet once a batch, and on a busy machine a
  // meeting of the threads costs as much as summing some thousands of records.
  static constexpr std::int64_t kRecords = std::int64_t{1} << 16;
  // Entries a batch holds at most (a batch of long records is full before kRecords).
  static constexpr std::int64_t kEntries = 8 * kRecords;
  std::int64_t records = kRecords;  // the batch is full from this many records
  std::vector<std::int64_t> starts{0};  // per record, and one past the last
  std::vector<std::int32_t> columns;
  std::vector<double> values;
  std::vector<double> responses;
  std::vector<double> weights;
  std::vector<double> shifts;  // per record: what its shifted response is less besides the summer's shift
  std::int64_t size() const { return static_cast<std::int64_t>(responses.size()); }
  bool full() const { return size() >= records || static_cast<std::int64_t>(columns.size()) >= kEntries; }
  void add(const std::int32_t* record_columns, const double* record_values, std::int32_t entries, double y, double w,
           double shift = 0.0);
  void clear();
};

struct RelativeBlockMap;

// Sums batches of records into C's sums and rhs on the host's threads, one lane each: every
// entry pair (k <= l) of a record whose columns both enter (below p, or marked in `mask` when
// it is not empty) adds w x_k x_l at (col_k, col_l), with the zero places that `blocks` fills
// beside it, and w x_k y to rhs[col_k] (and w x_k (y - shift - the record's own shift) to
// shifted_rhs[col_k] when it is given; with rhs null, no right-hand side is summed). The first
// batch sets the lanes' rows so that each gets about as much work, or gives them all to one lane
// where the lanes could not gain. The lanes sum one batch while the step's thread gathers the
// next. With one lane, or when the threads cannot be had, on the step's thread.
//
// The records of a batch are taken in panels of kPanelRecords (from the batch's first record
// on, so that the panels depend on the records alone). The columns every record of a panel has
// (at least kLeastPanelColumns of them: covariates, wide bases, many random coefficients) are
// its dense columns: their pairs are summed over the panel as one blocked product, the panel's
// w x' x, and each position takes that sum as one term in record order; the other pairs of
// each record are its terms as before. A position's sum then depends on where the panels fall,
// that is on the records' order, by rounding only, and on nothing else (not the lanes). Aligned
// to cache lines of its own, as EquationSums is: the lanes read its members at every record.
class alignas(64) EquationRecordSummer {
 public:
  // Records per panel, and the fewest dense columns worth a panel's product: below that a
  // record's pairs are few, and its terms are summed one by one.
  static constexpr std::int64_t kPanelRecords = 128;
  static constexpr std::int32_t kLeastPanelColumns = 32;

  EquationRecordSummer(EquationSums& sums, const std::vector<std::uint8_t>& mask, std::int32_t p,
                       const RelativeBlockMap& blocks, double* rhs, double* shifted_rhs = nullptr,
                       double shift = 0.0);
  ~EquationRecordSummer();
  EquationRecordSummer(const EquationRecordSummer&) = delete;
  EquationRecordSummer& operator=(const EquationRecordSummer&) = delete;

  // Sums the batch and empties it. With threads the batch is summed while the caller gathers
  // the next one: the sums and rhs are whole only after finish.
  void add(EquationRecordBatch& batch);

  // The sums' finish (EquationSums::finish), its lanes on the summer's threads.
  void finish(qor::abi::MatrixObject* c, qor::abi::MatrixObject* zz, qor::abi::MatrixObject* xx = nullptr);

  // Lanes that sum the batches once the first has split the rows: 1 where the lanes could not
  // gain, else the sums' lanes.
  std::int32_t lanes_in_use() const { return single_lane_ ? 1 : sums_.lanes(); }

  // Sums lane `lane`'s part of the batch (on whichever thread).
  void add_lane(std::int32_t lane, const EquationRecordBatch& batch);

 private:
  void split_rows(const EquationRecordBatch& batch);
  // The pool of the lanes' threads, once the rows are split among more than one lane (without
  // it the lanes run one after another on the step's thread).
  void start_threads();
  // Waits for the lanes of the batch handed to the threads, if any; a failure ends the step.
  void wait_for_lanes();
  // The lanes' rhs (and shifted rhs) copies into rhs and shifted rhs, once the lanes are done.
  void put_back_lane_rhs();
  // body(lane) for every lane on the pool's threads; a failure ends the step.
  void each_lane(const std::function<void(std::int32_t)>& body);

  // A lane's work space for the panels of a batch (buffers kept from panel to panel).
  struct DensePanel {
    std::vector<std::int32_t> columns;    // the panel's dense columns, ascending
    std::vector<double> values;           // x of dense column s in the panel's record t at s records + t
    std::vector<double> weighted;         // w x the same way (empty while every weight is 1)
    std::vector<double> block;            // rows of the panel's cross-products
    std::vector<std::uint8_t> in_panel;   // by entry of the record being summed: its column is dense
    std::vector<std::int32_t> rest;       // that record's entering entries outside the panel
  };
  // Finds the dense columns of records [first, end) of the batch (none when they are fewer than
  // kLeastPanelColumns, or a record's columns are not strictly ascending).
  void find_dense_columns(const EquationRecordBatch& batch, std::int64_t first, std::int64_t end,
                          DensePanel& panel) const;
  // Adds the panel's sums over its dense pairs in the lane's rows (with the zero places of
  // `blocks` beside them).
  void add_dense_pairs(std::int32_t lane, const EquationRecordBatch& batch, std::int64_t first, std::int64_t end,
                       DensePanel& panel);
  // Adds record r's terms other than its dense pairs, and its rhs, in the lane's rows.
  void add_record(std::int32_t lane, const EquationRecordBatch& batch, std::int64_t r, DensePanel& panel,
                  double* rhs, double* shifted_rhs);
  // The places the relative-factor form fills beside (a, b) (every pair of their blocks' columns
  // but (a, b) itself), as zeros, in the lane's rows.
  void add_block_places(std::int32_t lane, std::int32_t a, std::int32_t b);

  EquationSums& sums_;
  const std::vector<std::uint8_t>& mask_;
  std::int32_t p_;
  const RelativeBlockMap& blocks_;
  double* rhs_;
  double* shifted_rhs_;
  double shift_;
  // The lanes are used where the busiest does at most kLaneGainUnit / kLeastLaneGain of one
  // lane's work (reading the batch included).
  static constexpr std::int64_t kLeastLaneGain = 8;
  static constexpr std::int64_t kLaneGainUnit = 5;
  bool split_ = false;
  bool single_lane_ = false;  // lane 0 owns every row: the batches are summed on the step's thread
  EquationRecordBatch summing_;  // the batch the lanes are summing
  std::vector<std::vector<double>> lane_rhs_;  // by lane: its rows' rhs (then shifted rhs) from the first batch to finish()
  std::vector<DensePanel> panels_;  // by lane
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

// Lanes for summing `records` records: the procedure's threads (THREADS and CPUCOUNT) from
// kLaneRecords records on, else 1. Below that the sums take a few hundredths of a second, less
// than the threads' start, and the threads' stacks would only take address space.
inline constexpr std::int64_t kLaneRecords = 250000;
std::int32_t equation_sum_lanes(std::int64_t records);
