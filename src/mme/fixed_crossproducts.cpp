// The fixed-effect cross-products X'X (weighted under WEIGHT on request) over the usable-
// observation records. Runs once per BY group before the estimability work and, with DIFF=ANOM
// and WEIGHT, once more unweighted.
#include "mme/equation_records.h"
#include "mme/equation_sums.h"
#include "mme/mixed_model_equations.h"
#include "mme/relative_factor.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

int accumulate(const StepOptions& options, GroupWork& work, bool weighted) {
  if (work.p == 0) return 0;
  qor::abi::MatrixObject* xx = work.xx_matrix;
  if (xx == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  rewind_usable_records(work);
  EquationRecord record = make_equation_record(work);
  const std::int32_t p = work.p;
  // The sums enter X'X once per entry, every row with its diagonal; the records' random columns
  // are masked off.
  EquationSums sums(p, p, work.spill_records);
  const std::vector<std::uint8_t> fixed_only(static_cast<std::size_t>(work.pq - p), 0);
  const RelativeBlockMap no_blocks;
  EquationRecordSummer summer(sums, fixed_only, p, no_blocks, nullptr);
  EquationRecordBatch batch;
  for (std::int64_t n = 0; n < work.spill_records; ++n) {
    if (read_usable_record(work, &record) > 0) continue;
    const double w = weighted && options.weight_given ? record.weight() : 1.0;
    batch.add(record.columns.data(), record.values.data(), record.entries, 0.0, w);
    if (batch.full()) summer.add(batch);
  }
  summer.add(batch);
  summer.finish(xx, nullptr);
  finish_matrix(xx);
  return 0;
}

}  // namespace

void add_fixed_crossproducts(const EquationRecord& record, std::int32_t p, double w, EquationSums& xx) {
  for (std::int32_t j = 0; j < record.entries && record.columns[j] < p; ++j) {
    const double a = w * record.values[j];
    for (std::int32_t k = j; k < record.entries && record.columns[k] < p; ++k) {
      xx.add(record.columns[j], record.columns[k], a * record.values[k]);
    }
  }
}

int accumulate_fixed_crossproducts(const StepOptions& options, GroupWork& work) { return accumulate(options, work, false); }

int accumulate_weighted_fixed_crossproducts(const StepOptions& options, GroupWork& work) {
  return accumulate(options, work, true);
}
