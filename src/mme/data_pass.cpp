// The data pass: reads the BY group's observations once, decides each one's status from the
// row flags of the fixed design, writes its design row to the utility files (usable rows to
// UTDATA, every row to UTOUT with an OUTPUT statement) and sums the response.
#include "mme/data_pass.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "design/design_row.h"
#include "design/effect_column_means.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "levelize/row_access.h"
#include "mme/cov_parameter_layout.h"
#include "mme/pass_row.h"
#include "mme/random_entries.h"
#include "mme/response_binding.h"
#include "mme/response_shift.h"
#include "mme/spill_record.h"
#include "parse/statements/statement_records.h"
#include "mme/threaded_data_pass.h"
#include "state/progress_notes.h"
#include "qor/abi/dataset.h"
#include "qor/abi/missing_value.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// Running sums of the usable observations. The corrected sums of squares come from the sums of
// y - y_1 (y_1 the first usable response): of the spread of the data, they keep the digits
// that sum(y^2) - (sum y)^2 / n loses to a response far from 0.
struct PassSums {
  std::int64_t used = 0;
  double sum_y = 0, sum_yy = 0, sum_w = 0, sum_wy = 0, sum_wyy = 0;
  double first = 0, sum_d = 0, sum_dd = 0, sum_wd = 0, sum_wdd = 0;  // d = y - first
  double minimum = 0, maximum = 0;

  void add(double y, double w) {
    minimum = used == 0 || y < minimum ? y : minimum;
    maximum = used == 0 || y > maximum ? y : maximum;
    if (used == 0) first = y;
    ++used;
    sum_y += y;
    sum_yy += y * y;
    sum_w += w;
    sum_wy += w * y;
    sum_wyy += w * y * y;
    const double d = y - first;
    sum_d += d;
    sum_dd += d * d;
    sum_wd += w * d;
    sum_wdd += w * d * d;
  }
};

// Whether some fixed effect's product of continuous values is missing for the current row.
bool fixed_product_missing(const DesignDescription& d) {
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    if (d.effects[e].continuous_count > 0 && is_missing(d.row_states[e].covariate_product)) return true;
  }
  return false;
}

// Fixed entries: from the dense row when the fixed part has constructed pieces, otherwise one
// entry per effect with a level combination.
void add_fixed_entries(const StepOptions& options, LevelizationContext& c, DesignDescription& d, double* dense, SpillRow& row) {
  if (options.fixed_constructed_effects && d.piece_count > 0) {
    std::memset(dense, 0, sizeof(double) * static_cast<std::size_t>(d.column_total));
    compute_design_row(&c, nullptr, nullptr, dense);
    for (std::int32_t j = 0; j < d.column_total; ++j) {
      // Only an exact zero is no entry: a covariate's value in any units is one.
      if (dense[j] == 0.0) continue;
      row.indexes[row.entries] = j;
      row.values[row.entries++] = dense[j];
    }
  } else {
    for (std::int32_t e = 0; e < d.effect_count; ++e) {
      const ModelEffect& effect = d.effects[e];
      const std::int32_t k = d.row_states[e].combination_index;
      if (k < 0 || k >= effect.column_count) continue;
      row.indexes[row.entries] = effect.first_column + k;
      row.values[row.entries++] = d.row_states[e].covariate_product;
    }
  }
  row.fixed_entries = row.entries;
}

// What the fixed design says of the current row, before the random side is known.
struct FixedOutcome {
  bool response_missing = false;
  bool weight_invalid = false;
  bool not_placed = false;  // the fixed design reported a missing value or an unknown level
  double weight = 1.0;      // the weight the record carries
  ReasonBits reasons = 0;   // the reasons the fixed design gives (not yet the one of not_placed)
};

// Decides the fixed part of the row's status (0, 9 or 11) and its fixed entries from the
// fixed design's flags.
FixedOutcome classify_row(const StepOptions& options, LevelizationContext& c, DesignDescription& d, std::int32_t flags,
                          double weight, bool all_file, double* dense, SpillRow& row) {
  FixedOutcome out;
  row.status = kSpillUsable;
  row.entries = 0;
  row.fixed_entries = 0;
  if ((flags & kRowMissingProduct) && fixed_product_missing(d)) {
    row.status = kSpillMissingProduct;
    out.reasons |= reason_bit(kReasonFixedProduct);
  } else if (flags & (kRowNotPlaced | kRowMissingProduct)) {
    row.status = kSpillFixedNotPlaced;
    if (all_file) add_fixed_entries(options, c, d, dense, row);
  } else {
    add_fixed_entries(options, c, d, dense, row);
  }
  out.response_missing = (flags & kRowMissingResponse) != 0;
  if (out.response_missing) out.reasons |= reason_bit(kReasonResponseMissing);
  const bool weighted = c.weights != nullptr;
  out.weight_invalid = weighted && (flags & kRowBadWeight) != 0;
  if (out.weight_invalid) {
    out.reasons |= reason_bit(is_missing(weight) ? kReasonWeightMissing : kReasonWeightNotPositive);
    weight = missing_value();
  }
  out.weight = weighted ? weight : 1.0;
  out.not_placed = (flags & kRowNotPlaced) != 0 || row.status == kSpillFixedNotPlaced;
  return out;
}

// Completes the status from the random side and appends the random entries; a usable row
// whose repeated level is missing or unknown loses its random entries and becomes status 1
// (its reason joins `reasons`).
void complete_row(const FixedOutcome& fixed, const SecondaryRow& secondary, bool all_file, const RandomSide& side,
                  std::int32_t repeated_levels, bool has_repeated, ReasonBits* reasons, SpillRow& row) {
  const bool fixed_final = row.status == kSpillMissingProduct || row.status == kSpillFixedNotPlaced;
  const bool no_fixed_entries = row.status == kSpillMissingProduct || (row.status == kSpillFixedNotPlaced && !all_file);
  if (secondary.random_design_missing && no_fixed_entries) row.status = kSpillMissingProduct;
  if (secondary.random_missing) {
    if (!fixed_final) row.status = fixed.response_missing ? kSpillRandomMissing + kSpillResponseMissing : kSpillRandomMissing;
  } else {
    if (!fixed_final) row.status = fixed.response_missing ? kSpillResponseMissing : kSpillUsable;
    if (row.status != kSpillMissingProduct) side.add_entries(&row);
  }
  const std::int32_t level = secondary.repeated_level;
  if (has_repeated && row.status == kSpillUsable && !(level >= 0 && level < repeated_levels)) {
    row.status = kSpillRandomMissing;
    row.entries = row.fixed_entries;
    *reasons |= reason_bit(kReasonRepeatedLevel);
  }
  if (fixed.weight_invalid && row.status < kSpillInvalidWeight) row.status += kSpillInvalidWeight;
}

// A record the host cannot write (a full disk, a file-size limit) ends the step with the
// data pass's own ERROR, which names the folder and the fix: the pass never goes on as if the
// record were in the file.
void write_record_or_end_step(void* handle, const SpillRow& row) {
  if (write_spill_record(handle, row.status, row.entries, row.indexes, row.values) >= 0) return;
  end_step_on_message(msg::kSpillWriteFailed);
}

// The host holds the last records of a file in its buffer until the file is read: they are
// flushed (and the file rewound) here, so that a write that fails only then is the data
// pass's failure, reported as such, and not a bare host status of the first reader.
void flush_records_or_end_step(void* handle) {
  if (handle == nullptr || host_reset_utility_file(handle, 0.0) >= 0) return;
  end_step_on_message(msg::kSpillWriteFailed);
}

// SIMPLE statistics, kSimpleSumSlots per continuous variable of the fixed design, then the
// weight: the sums of each variable less its first value (a variable far from 0 keeps the
// digits its spread lives in, which the sum of squares less n times the squared mean would
// round away), its minimum and maximum. `used` counts the records summed before this one.
void add_simple_values(double* record, const DesignDescription& d, const double* continuous, double weight,
                       bool weighted, std::int64_t used) {
  auto add = [used](double* entry, double v) {
    if (used == 0) {
      entry[0] = entry[1] = 0.0;
      entry[2] = entry[3] = entry[4] = v;
      return;
    }
    const double deviation = v - entry[4];
    entry[0] += deviation;
    entry[1] += deviation * deviation;
    if (v < entry[2]) entry[2] = v;
    if (v > entry[3]) entry[3] = v;
  };
  for (std::int32_t i = 0; i < d.continuous_count; ++i) add(record + kSimpleSumSlots * i, continuous[i]);
  if (weighted) add(record + kSimpleSumSlots * d.continuous_count, weight);
}

// Turns the sums into {mean, standard deviation, minimum, maximum}.
void finish_simple_values(double* record, std::int32_t entries, double n) {
  constexpr double kVarianceFloor = 1.110223024625157e-16;
  for (std::int32_t i = 0; i < entries; ++i, record += kSimpleSumSlots) {
    const double sum = record[0];
    const double variance = n > 1 ? (record[1] - sum * sum / n) / (n - 1) : 0.0;
    record[0] = record[4] + sum / n;
    record[1] = n < 2 ? missing_value() : variance > kVarianceFloor ? std::sqrt(variance) : 0.0;
  }
}

void store_response_sums(GroupResults& results, const PassSums& s) {
  const double n = static_cast<double>(s.used);
  ResponseSums& r = results.response_sums;
  r.mean = s.sum_y / n;
  r.uncorrected_ss = s.sum_yy;
  r.corrected_ss = s.sum_dd - s.sum_d * s.sum_d / n;
  r.minimum = s.minimum;
  r.maximum = s.maximum;
  r.weighted_uncorrected_ss = s.sum_wyy;
  const double m = s.sum_wy / s.sum_w;
  r.weighted_mean = m;
  r.weighted_corrected_ss = s.sum_wdd - s.sum_wd * s.sum_wd / s.sum_w;
  results.fit_sums.sum_responses = s.sum_y;
  results.fit_sums.sum_weights = s.sum_w;
  results.fit_sums.y_rinv_y = s.sum_wyy;
}

// With LSMEANS: the sum of each fixed column over the usable rows, and at the end each fixed
// effect's average, the mean over those rows of the sum of its columns (1 for a CLASS
// effect, the mean of x for x and x*a), which the LS-means rows take as the effect's weight,
// and the column means of the effects with SPLINE, POLYNOMIAL or COLLECTION pieces.
class LsmeansColumnSums {
 public:
  LsmeansColumnSums(const StepOptions& options, GroupWork& work, DesignDescription& d)
      : work_(work), design_(d), sums_(options.lsmeans != nullptr ? d.column_total : 0, 0.0) {}
  void add(const SpillRow& row) {
    if (sums_.empty()) return;
    for (std::int32_t i = 0; i < row.fixed_entries; ++i) sums_[row.indexes[i]] += row.values[i];
  }
  void store(double used) {
    if (sums_.empty() || design_.effect_count == 0) return;
    auto* averages = static_cast<double*>(alloc_pool_zeroed(work_.group_pool, sizeof(double) * design_.effect_count));
    if (averages == nullptr) return;
    compute_effect_column_means(&design_, work_.group_pool, sums_.data(), 1.0 / used, averages);
    work_.lsmeans_averages = averages;
  }

 private:
  GroupWork& work_;
  DesignDescription& design_;
  std::vector<double> sums_;
};

// Per column of each RANDOM term's G block, the weighted mean square of its nonzero entries
// over the usable rows, subjects pooled: the size of a unit of the term's variances (a slope
// on a covariate in units of 1e-4 has a variance 1e8 times its variance in units of 1), which
// tolerances on those variances are taken relative to.
class RandomColumnScales {
 public:
  RandomColumnScales(GroupWork& work) : work_(work) {
    if (work.q > 0 && work.cov_layout != nullptr && !work.cov_layout->terms.empty()) {
      squares_.assign(static_cast<std::size_t>(work.q), 0.0);
      counts_.assign(static_cast<std::size_t>(work.q), 0.0);
    }
  }
  void add(const SpillRow& row, double weight) {
    if (squares_.empty()) return;
    for (std::int32_t i = row.fixed_entries; i < row.entries; ++i) {
      const std::int64_t j = static_cast<std::int64_t>(row.indexes[i]) - work_.p;
      if (j < 0 || j >= work_.q || row.values[i] == 0.0) continue;
      squares_[static_cast<std::size_t>(j)] += weight * row.values[i] * row.values[i];
      counts_[static_cast<std::size_t>(j)] += 1.0;
    }
  }
  void store() {
    if (squares_.empty()) return;
    const CovParameterLayout& layout = *work_.cov_layout;
    std::int64_t total = 0;
    for (const CovTermLayout& term : layout.terms) total += static_cast<std::int64_t>(term.group_count) * term.block_order;
    auto* scales = static_cast<double*>(alloc_pool_zeroed(work_.group_pool, sizeof(double) * (total > 0 ? total : 1)));
    if (scales == nullptr) return;
    std::int64_t at = 0;
    for (const CovTermLayout& term : layout.terms) {
      for (std::int32_t g = 0; g < term.group_count; ++g) {
        for (std::int32_t k = 0; k < term.block_order; ++k, ++at) {
          double sum = 0.0, count = 0.0;
          for (std::int32_t s = 0; s < term.subject_count; ++s) {
            const std::int64_t j = random_column(term, 0, s, g, k);
            if (j < 0 || j >= work_.q) continue;
            sum += squares_[static_cast<std::size_t>(j)];
            count += counts_[static_cast<std::size_t>(j)];
          }
          const double mean = count > 0.0 ? sum / count : 0.0;
          scales[at] = std::isfinite(mean) && mean > 0.0 ? mean : 1.0;
        }
      }
    }
    work_.random_column_scales = scales;
  }

  // Warns of each RANDOM effect of CLASS variables (or the intercept) whose variance the data
  // cannot tell from another: one with a level of its own for every usable row (each value
  // adds to one observation, as the residual does) and one with a single level (its one value
  // is a shift that the intercept takes). Counted over every subject and group of the term.
  void warn_unidentified(const StepOptions& options, std::int64_t used) const {
    const DesignDescription* random = work_.designs.random;
    if (counts_.empty() || random == nullptr || used < 2) return;
    const std::vector<CovTermLayout>& terms = work_.cov_layout->terms;
    for (std::size_t t = 0; t < terms.size() && static_cast<std::int32_t>(t) < options.random_statement_count; ++t) {
      const CovTermLayout& term = terms[t];
      const RandomStatement& statement = options.random_statements[t];
      std::int32_t offset = 0;
      for (std::int32_t e = 0; e < term.effect_count && e < statement.effect_count; ++e) {
        const ModelEffect& effect = random->effects[statement.first_effect + e];
        const std::int32_t columns = term.effect_columns[static_cast<std::size_t>(e)];
        std::int64_t levels = 0;  // columns with a usable row
        double most = 0.0;        // the most usable rows of one column
        for (std::int32_t s = 0; s < term.subject_count; ++s) {
          for (std::int32_t g = 0; g < term.group_count; ++g) {
            for (std::int32_t k = offset; k < offset + columns; ++k) {
              const double n = counts_[static_cast<std::size_t>(random_column(term, 0, s, g, k))];
              if (n > 0.0) ++levels;
              most = std::max(most, n);
            }
          }
        }
        offset += columns;
        if (effect.continuous_count > 0 || effect.piece_count > 0) continue;
        const std::string label = random_effect_label(effect, statement);
        if (levels == used && most == 1.0) {
          host_issue_message(kCatalog, msg::kRandomLevelPerObservation, label.c_str(), static_cast<long long>(used));
        } else if (levels == 1) {
          host_issue_message(kCatalog, msg::kRandomSingleLevel, label.c_str());
        }
      }
    }
  }

 private:
  // "a", or "Intercept (SUBJECT=id)" for an effect of a statement with SUBJECT=.
  static std::string random_effect_label(const ModelEffect& effect, const RandomStatement& statement) {
    std::string label = effect.name != nullptr ? effect.name : "";
    const ModelEffect* subject = statement.subject_effect;
    if (subject != nullptr && subject->name != nullptr) label += std::string(" (SUBJECT=") + subject->name + ")";
    return label;
  }

  GroupWork& work_;
  std::vector<double> squares_;  // per random column: the sum of w z^2
  std::vector<double> counts_;   // per random column: its nonzero entries
};

// The leading fixed columns that sum to 1 in every usable row, so that the response less a
// constant is fitted by the same solution with that constant taken from each of theirs: the
// Intercept, or under NOINT a first effect of CLASS variables alone (one 0/1 column per
// level), when each usable row has exactly one of its columns at 1 and each column a row.
// Nothing precedes them, so none of them is aliased.
class ShiftColumns {
 public:
  ShiftColumns(const StepOptions& options, const DesignDescription& d) {
    if (!options.noint) {
      columns_ = d.column_total > 0 ? 1 : 0;
      return;
    }
    if (d.effect_count < 1) return;
    const ModelEffect& first = d.effects[0];
    if (first.first_column != 0 || first.continuous_count != 0 || first.piece_count != 0 || first.class_count < 1 ||
        first.column_count < 1) {
      return;
    }
    columns_ = first.column_count;
    used_.assign(static_cast<std::size_t>(columns_), 0);
  }
  void add(const SpillRow& row) {
    if (used_.empty()) return;
    std::int32_t ones = 0;
    for (std::int32_t i = 0; i < row.fixed_entries; ++i) {
      const std::int32_t j = row.indexes[i];
      if (j < 0 || j >= columns_) continue;
      ones += row.values[i] == 1.0 ? 1 : 2;
      used_[static_cast<std::size_t>(j)] = 1;
    }
    if (ones != 1) drop();
  }
  std::int32_t columns() const {
    for (std::uint8_t u : used_) {
      if (u == 0) return 0;
    }
    return columns_;
  }

 private:
  void drop() {
    columns_ = 0;
    used_.clear();
  }
  std::int32_t columns_ = 0;
  std::vector<std::uint8_t> used_;  // under NOINT, per column: some usable row has it
};

// Reads every row and only counts them (a model without columns).
std::int64_t count_rows(LevelizationContext* c) {
  std::int64_t read = 0;
  begin_pass(c);
  while (read_next_row(c) == 1) ++read;
  return read;
}

}  // namespace

PassRow make_pass_row(const StepOptions& options, LevelizationContext& c, DesignDescription& fixed, RandomSide& side,
                      bool all_file, double* dense, double* responses, UnusedCounts& unused, SpillRow& row) {
  double weight = 1.0;
  c.design = &fixed;
  const std::int32_t flags = levelize_row(&c, responses, c.weights != nullptr ? &weight : nullptr, nullptr);
  const FixedOutcome outcome = classify_row(options, c, fixed, flags, weight, all_file, dense, row);
  const SecondaryRow secondary = side.levelize();
  c.design = &fixed;
  const bool has_repeated = options.repeated_statement != nullptr;
  ReasonBits reasons = outcome.reasons | secondary.reasons;
  if (outcome.not_placed) {
    reasons |= reason_bit(secondary.every_design_reported ? kReasonNoDesignPlaced : kReasonFixedNotPlaced);
  }
  complete_row(outcome, secondary, all_file, side, side.repeated_levels(), has_repeated, &reasons, row);
  if (row.status != kSpillUsable) {
    // Every status but 0 comes from one of the reasons; the row counts under the first.
    assert(reasons != 0);
    const int first = reasons != 0 ? std::countr_zero(reasons) : kReasonNoDesignPlaced;
    ++unused.rows[first];
    if (first == kReasonNoDesignPlaced || first == kReasonFixedNotPlaced) {
      unused.variables[first] |= unplaced_variables(c, fixed);
    } else if (first >= kReasonRandomNotPlaced && first <= kReasonGroupNotPlaced) {
      unused.variables[first] |= secondary.unplaced[first - kReasonRandomNotPlaced];
    }
  }
  return {outcome.weight, secondary.repeated_level, secondary.repeated_group};
}

PassResult run_data_pass(const StepOptions& options, GroupWork& work, GroupResults& results) {
  DesignDescription* fixed = work.designs.fixed;
  LevelizationContext& c = work.levelization;
  if (fixed == nullptr || c.data_access == nullptr || c.data_access->data_set == nullptr) return PassResult::kDone;
  DesignDescription& d = *fixed;
  work.shift_coefficients = nullptr;
  work.shift_columns = 0;
  work.aliased_columns = nullptr;
  results.response_sums.fitted_ss = results.response_sums.weighted_fitted_ss = missing_value();
  results.response_sums.fitted_df = missing_value();
  // Effects without a single column: the rows are only counted. A model without any effect
  // still writes its (entry-free) records.
  if (d.column_total + work.q == 0 && (d.effect_count > 0 || options.random_statement_count > 0)) {
    results.obs_read = count_rows(&c);
    return PassResult::kDone;
  }
  if (options.lognote) host_issue_message(kCatalog, msg::kPassStartNote);
  report_phase_progress(ProgressPhase::kDataPass);
  bind_response_records(options, work);

  UnusedCounts unused;
  const std::int32_t width = (work.pq > d.column_total ? work.pq : d.column_total) + 2;
  auto* indexes = static_cast<std::int32_t*>(alloc_pool_zeroed(work.group_pool, sizeof(std::int32_t) * width));
  auto* values = static_cast<double*>(alloc_pool_zeroed(work.group_pool, sizeof(double) * width));
  auto* dense = static_cast<double*>(alloc_pool_zeroed(work.group_pool, sizeof(double) * (d.column_total + 1)));
  const std::int32_t response_slots = c.response_count > 0 ? c.response_count : 1;
  auto* responses = static_cast<double*>(alloc_pool_zeroed(work.group_pool, sizeof(double) * response_slots));
  if (!indexes || !values || !dense || !responses) return PassResult::kDone;

  SpillFiles& files = *work.spill_files;
  if (open_spill_file(&files.usable_file, kSpillKindUsable) < 0) return PassResult::kSkipGroup;
  const bool all_file = options.output_request != nullptr;
  if (all_file && open_spill_file(&files.all_file, kSpillKindAll) < 0) return PassResult::kSkipGroup;

  work.max_row_length = 0;
  results.response_sums.mean = missing_value();
  results.response_sums.weighted_corrected_ss = missing_value();
  c.design = fixed;
  const double start = options.performance != nullptr ? host_time_seconds() : 0.0;
  begin_pass(&c);
  PassSums sums;
  std::int64_t read = 0;
  std::int64_t written = 0;
  SpillRow row;
  row.indexes = indexes;
  row.values = values;
  RandomSide side(options, work);
  LsmeansColumnSums column_sums(options, work, d);
  RandomColumnScales random_scales(work);
  ShiftColumns shift_columns(options, d);
  const bool has_repeated = options.repeated_statement != nullptr;
  // The fixed design fetches each row; the random-side designs reuse its values and levels.
  SharedRowFetch shared_fetch(&c);
  // Pass threads make the records of large groups, the step's thread writes and sums them in
  // the rows' order (and makes any row the threads leave to it).
  const std::unique_ptr<ThreadedPassRows> threaded = ThreadedPassRows::start(options, work, all_file);
  std::int64_t group_rows = 0;
  if (host_data_set_attribute(c.data_access->data_set, kAttributeGroupObservations, &group_rows) < 0) group_rows = 0;
  ProgressCounter passed(msg::kDataPassRowsProgress, group_rows);
  while (read_next_row(&c) == 1) {
    PassRow made;
    if (threaded == nullptr || !threaded->next(row, responses, &made)) {
      row.indexes = indexes;  // a row taken from the threads is read where they made it
      row.values = values;
      shared_fetch.mark_new_row();
      made = make_pass_row(options, c, d, side, all_file, dense, responses, unused, row);
    }
    ++read;
    passed.advance(read);
    if (row.status != kSpillMissingProduct) {
      row.indexes[row.entries] = row.fixed_entries;
      row.indexes[row.entries + 1] = has_repeated ? made.repeated_level : -1;
      row.values[row.entries] = responses[0];
      row.values[row.entries + 1] = made.weight;
      if (row.entries > work.max_row_length) work.max_row_length = row.entries;
    } else {
      row.entries = 0;
    }
    if (all_file && row.status != kSpillMissingProduct && has_repeated) {
      row.indexes[row.entries + 1] =
          all_file_repeated_slot(made.repeated_level, made.repeated_group, side.repeated_levels());
    }
    if (all_file) write_record_or_end_step(files.all_file, row);
    if (all_file && row.status != kSpillMissingProduct && has_repeated) row.indexes[row.entries + 1] = made.repeated_level;
    if (row.status != kSpillUsable) continue;
    if (has_repeated) side.place_repeated_record(made.repeated_level);
    write_record_or_end_step(files.usable_file, row);
    ++written;
    if (work.simple_sums != nullptr) {
      add_simple_values(work.simple_sums, d, c.row_continuous, made.weight, c.weights != nullptr, sums.used);
    }
    sums.add(responses[0], made.weight);
    column_sums.add(row);
    random_scales.add(row, made.weight);
    shift_columns.add(row);
  }
  if (threaded != nullptr) threaded->add_counters(unused);
  side.check_repeated_counts();
  flush_records_or_end_step(files.usable_file);
  if (all_file) flush_records_or_end_step(files.all_file);
  if (options.performance != nullptr) work.phase_times.data_pass += host_time_seconds() - start;

  results.obs_read = read;
  results.obs_used = sums.used;
  work.spill_records = written;
  work.usable_count = static_cast<std::int32_t>(sums.used);
  work.rank_r = work.usable_count;  // R = sigma^2 I until a REPEATED build
  work.shift_coefficients = nullptr;
  work.shift_columns = 0;
  work.aliased_columns = nullptr;
  if (sums.used < read) log_unused_observations(read - sums.used, unused, d);
  if (sums.used > 1) {
    store_response_sums(results, sums);
    column_sums.store(static_cast<double>(sums.used));
  }
  random_scales.store();
  random_scales.warn_unidentified(options, sums.used);
  // The builds sum y - X c besides (or, with REPEATED, instead of) y, c the fixed columns'
  // least-squares fit: y'R^-1y and rhs then keep the digits that a response far from 0, or
  // carried by a fixed effect, would round away. The fixed-effect solutions take c back. The
  // iterative BLUP solves form no criterion and stop at TOL= of their start: they keep the
  // shift by the mean, whose start their iteration counts and TOL= are stated for.
  const bool iterative_blup = options.blup && options.blup_method != BlupMethod::kDirect;
  if (sums.used > 1) fit_response_shift(work, results, shift_columns.columns(), !iterative_blup, options.weight_given != 0,
                                        options.singular);
  if (work.simple_sums != nullptr && sums.used > 0) {
    const std::int32_t entries = d.continuous_count + (c.weights != nullptr ? 1 : 0);
    finish_simple_values(work.simple_sums, entries, static_cast<double>(sums.used));
  }

  return PassResult::kDone;
}
