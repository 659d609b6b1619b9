// The percentile spool: one pass writes the values of every spline variable with percentile
// knots (and each row's whole frequency) to a utility file per variable, the host sort orders
// each file into a second one, and the knots are read from the sorted files: the percentile
// rule of the ordered values (R's quantile type 2), applied with a frequency variable to the
// values repeated by their frequencies.
#include <cmath>
#include <cstring>

#include "effects/constructed_setup.h"
#include "host/sort_request.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "host/host_session.h"
#include "levelize/row_access.h"
#include "qor/abi/missing_value.h"
#include "host/module_globals.h"

namespace {

// The code the step ends with after a failed utility-file operation or a failed sort.
constexpr std::int32_t kSortFailed = 1020;
// How far p * n may lie from an integer and still count as whole; it absorbs the rounding of that
// product.
constexpr double kWholeTolerance = 1.110223024625157e-13;
constexpr std::int64_t kSortBufferRecords = 10000;
constexpr int kSortVector = 481;

// A count of 0 still asks for one element. The zeroing matters: null entries mark files not
// created yet, and the marks of spool_percentile_values start at 0.
template <typename T>
T* main_array(std::int64_t count) {
  return static_cast<T*>(alloc_main_zeroed(static_cast<std::int64_t>(sizeof(T)) * (count > 0 ? count : 1)));
}
// Accepts null, so a spool that was only partly set up can be released.
void free_main(void* block) {
  if (block != nullptr) host_free(module_interface()->main_allocator, block, -1, 4);
}

// A failed host operation: the host's message, every file deleted, the step ended.
[[noreturn]] void fail_spool(PercentileSpool* spool, std::int32_t status) {
  // The order matters: end_step does not come back, so the files and arrays have to be released
  // before it.
  host_report_status(0, static_cast<std::uint32_t>(status));
  release_percentile_spool(spool);
  end_step(kSortFailed);
  __builtin_unreachable();
}

// Writing, sorting and reading must all use this length: the value alone, or the value followed by
// its frequency.
std::int32_t record_length(const PercentileSpool& s) { return s.with_frequency ? 16 : 8; }

void sort_into(PercentileSpool* spool, std::int32_t slot) {
  void* in = spool->value_files[slot];
  void* out = spool->sorted_files[slot];
  // The input was just written and stands at its end, so it goes back to its first record before
  // the sort reads it.
  host_rewind_utility_file(in, 0);
  host_rewind_utility_file(out, 0);
  const auto count = static_cast<std::int64_t>(spool->observations);
  // The buffer holds the whole file up to 10000 records: 250 observations with a frequency take
  // 250 * 16 = 4000 bytes.
  const std::int64_t buffered = count < kSortBufferRecords ? count : kSortBufferRecords;
  void* buffer = buffered > 0 ? alloc_main_zeroed(buffered * record_length(*spool)) : nullptr;
  SortInputDescription input{in, record_length(*spool), 0, count, buffer};
  SortKeyDescription key{0, 8, 1, 1};
  SortRequest request;
  std::memset(&request, 0, sizeof request);
  HostRoutine* const vector = module_interface()->vectors[kSortVector];
  request.start_routine = reinterpret_cast<SortRoutine>(vector[5]);
  request.record_routines[0] = reinterpret_cast<SortRoutine>(vector[7]);
  request.record_routines[1] = reinterpret_cast<SortRoutine>(vector[8]);
  request.record_routines[2] = reinterpret_cast<SortRoutine>(vector[9]);
  request.input = &input;
  request.output_file = out;
  request.one = 1;
  request.key = &key;
  const std::int32_t status = run_sort_request(&request);
  // Freed before the status is tested, because fail_spool does not return and knows nothing of
  // this buffer.
  free_main(buffer);
  if (status != 0) fail_spool(spool, status);
}

// A forward scan of a sorted file that yields the values repeated by their frequencies.
class SortedScan {
 public:
  SortedScan(const PercentileSpool& spool, std::int32_t slot) : spool_(spool), file_(spool.sorted_files[slot]) {
    host_rewind_utility_file(file_, 0);
  }
  // The value at position q (from 1, never below the last one asked for).
  double at(double q) {
    // covered_ is the sum of the frequencies read so far. With records (3, frequency 2) and (5,
    // frequency 1), at(1) reads one record and returns 3, at(2) returns 3 without reading, and
    // at(3) reads on and returns 5.
    while (covered_ < q) {
      double record[2] = {0, 1};
      // A nonzero status stops the scan; the last value read is returned, or missing when nothing
      // was read.
      if (host_read_utility_file(file_, record, record_length(spool_)) != 0) break;
      value_ = record[0];
      covered_ += spool_.with_frequency ? record[1] : 1;
    }
    return value_;
  }

 private:
  // Held by reference, so the spool must outlive the scan.
  const PercentileSpool& spool_;
  void* file_;
  double covered_ = 0;
  double value_ = missing_value();
};

}  // namespace

// Works at any stage of the set-up, since null arrays and null entries are skipped. The files go
// first because their handles live in the arrays freed below; the final reset leaves a count of 0,
// so a second call does nothing.
void release_percentile_spool(PercentileSpool* spool) {
  for (std::int32_t i = 0; i < spool->count; ++i) {
    if (spool->value_files != nullptr && spool->value_files[i] != nullptr) {
      host_delete_utility_file(spool->value_files[i], 1, nullptr);
    }
    if (spool->sorted_files != nullptr && spool->sorted_files[i] != nullptr) {
      host_delete_utility_file(spool->sorted_files[i], 1, nullptr);
    }
  }
  free_main(spool->value_files);
  free_main(spool->sorted_files);
  free_main(spool->variables);
  free_main(spool->slot_of);
  *spool = PercentileSpool{};
}

// Returns 1 when no row is usable, otherwise 0, also when no variable needs percentiles. It
// overwrites the spool without releasing it, so a spool in use must be released before the call.
int spool_percentile_values(LevelizationContext* context, PercentileSpool* spool) {
  *spool = PercentileSpool{};
  const DesignDescription& d = *context->design;
  if (d.continuous_count <= 0) return 0;
  std::int32_t* marked = main_array<std::int32_t>(d.continuous_count);
  for (std::int32_t p = 0; p < d.piece_count; ++p) {
    const ConstructedEffect& piece = d.pieces[p];
    if (piece.kind != kSpline || piece.spline == nullptr || !piece.first_piece) continue;
    if (piece.spline->knot_method != KnotMethod::kPercentiles) continue;
    // Marking instead of counting gives a variable shared by several pieces one slot and one pair
    // of files.
    for (std::int32_t j = 0; j < piece.statement_variable_count; ++j) marked[piece.continuous[j]] = 1;
  }
  std::int32_t count = 0;
  for (std::int32_t v = 0; v < d.continuous_count; ++v) count += marked[v];
  if (count == 0) {
    free_main(marked);
    return 0;
  }
  spool->count = count;
  spool->variables = main_array<std::int32_t>(count);
  // The spool owns the marks from here on, and release_percentile_spool frees them. The loop below
  // turns them in place into slot numbers.
  spool->slot_of = marked;
  spool->value_files = main_array<void*>(count);
  spool->sorted_files = main_array<void*>(count);
  spool->with_frequency = context->frequency != nullptr ? 1 : 0;
  std::int32_t slot = 0;
  // Marks 0 1 0 1 become slot_of -1 0 -1 1, with variables 1 3.
  for (std::int32_t v = 0; v < d.continuous_count; ++v) {
    if (marked[v] == 0) {
      marked[v] = -1;
      continue;
    }
    spool->variables[slot] = v;
    marked[v] = slot++;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t status = host_create_utility_file(&spool->value_files[i], nullptr);
    if (status == 0) status = host_create_utility_file(&spool->sorted_files[i], nullptr);
    if (status != 0) fail_spool(spool, status);
  }
  for_each_setup_row(context, true, [&](const SetupRow& row) {
    // The rows the fit uses: a CLASS value that is no level of an unused variable does not matter.
    if ((row.flags & kRowUnusable) != 0) return;
    // Written as a negated comparison so that a NaN weight drops the row as well as a zero or
    // negative one.
    if (context->weights != nullptr && (is_missing(row.weight) || !(row.weight > 0))) return;
    double frequency = 1;
    if (context->frequency != nullptr) {
      if (is_missing(row.frequency)) return;
      // Fractions are cut off: a frequency of 2.7 counts as 2, and 0.6 drops the row.
      frequency = std::floor(row.frequency);
      if (!(frequency > 0)) return;
      spool->frequency_sum += frequency;
    }
    // Counted once per row, not per variable: every value file gets one record per row, and
    // sort_into passes this count for each of them.
    spool->observations += 1;
    for (std::int32_t i = 0; i < count; ++i) {
      const double record[2] = {context->row_continuous[spool->variables[i]], frequency};
      const std::int32_t status = host_write_utility_file(spool->value_files[i], record, record_length(*spool));
      if (status != 0) fail_spool(spool, status);
    }
  });
  if (spool->observations == 0) {
    release_percentile_spool(spool);
    return 1;
  }
  for (std::int32_t i = 0; i < count; ++i) sort_into(spool, i);
  return 0;
}

void percentile_knots(const PercentileSpool& spool, std::int32_t v, std::int32_t m, const SplineSettings& settings,
                      double* knots) {
  const std::int32_t slot = spool.slot_of != nullptr ? spool.slot_of[v] : -1;
  if (slot < 0) {
    for (std::int32_t k = 0; k < m; ++k) knots[k] = missing_value();
    return;
  }
  // One forward scan serves all m knots, so the percentiles must not decrease from one knot to the
  // next.
  SortedScan scan(spool, slot);
  // The frequency sum stays 0 without a frequency variable, and each row then counts once.
  const double n = spool.frequency_sum != 0 ? spool.frequency_sum : spool.observations;
  for (std::int32_t k = 1; k <= m; ++k) {
    // Three equally spaced knots give 0.25, 0.5 and 0.75; listed percentiles are on the 0 to 100
    // scale.
    const double p = settings.percentile_form == kEquallySpacedPercentiles ? static_cast<double>(k) / (m + 1)
                                                                           : settings.percentile_list[k - 1] / 100;
    const double position = p * n;
    // The tolerance is added before the floor, so a product just under 5 through rounding still
    // gives j = 5. With n = 10 and three equally spaced knots the positions are 2.5, 5 and 7.5:
    // the knots are value 3, the mean of values 5 and 6, and value 8.
    const double j = std::floor(kWholeTolerance + position);
    const bool whole = std::fabs(position - j) <= kWholeTolerance;
    double knot;
    if (j < 1) {
      knot = scan.at(1);
    } else if (j >= n) {
      // Position n is the last one; the branches below would ask for n + 1.
      knot = scan.at(n);
    } else if (!whole) {
      knot = scan.at(j + 1);
    } else {
      // Read in its own statement: the scan cannot go back, and the operands of one sum may be
      // evaluated in either order.
      const double lower = scan.at(j);
      knot = (lower + scan.at(j + 1)) / 2;
    }
    knots[k - 1] = knot;
  }
}
