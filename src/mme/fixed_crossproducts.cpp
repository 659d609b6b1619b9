// The fixed-effect cross-products X'X (weighted under WEIGHT on request) over the usable-
// observation records. Runs once per BY group before the estimability work and, with DIFF=ANOM
// and WEIGHT, once more unweighted.
#include "mme/equation_records.h"
#include "mme/mixed_model_equations.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace {

// Up to this many fixed columns the sums are kept in a dense triangle here and handed to the
// matrix once per entry; wider ones go to the matrix record by record.
constexpr std::int32_t kLocalSumsColumns = 512;

// Sums of the entries (j, k), j <= k, in the order the records give them: an entry's first
// term is taken as it is and later terms are added, as the matrix itself would.
class LocalSums {
 public:
  explicit LocalSums(std::int32_t p)
      : p_(p), values_(static_cast<std::size_t>(p) * static_cast<std::size_t>(p)),
        present_(static_cast<std::size_t>(p) * static_cast<std::size_t>(p), 0) {}
  void add(std::int32_t j, std::int32_t k, double v) {
    const std::size_t at = static_cast<std::size_t>(j) * static_cast<std::size_t>(p_) + static_cast<std::size_t>(k);
    if (present_[at] != 0) {
      values_[at] += v;
    } else {
      values_[at] = v;
      present_[at] = 1;
    }
  }
  void hand_to(qor::abi::MatrixObject* xx) const {
    for (std::int32_t j = 0; j < p_; ++j) {
      for (std::int32_t k = j; k < p_; ++k) {
        const std::size_t at = static_cast<std::size_t>(j) * static_cast<std::size_t>(p_) + static_cast<std::size_t>(k);
        if (present_[at] != 0) add_matrix_element(xx, j, k, values_[at]);
      }
    }
  }

 private:
  std::int32_t p_;
  std::vector<double> values_;
  std::vector<std::uint8_t> present_;
};

int accumulate(ProcState* state, bool weighted) {
  if (state->work.p == 0) return 0;
  qor::abi::MatrixObject* xx = state->work.xx_matrix;
  if (xx == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
    return 0;
  }
  rewind_usable_records(state);
  EquationRecord record = make_equation_record(*state);
  const std::int32_t p = state->work.p;
  std::optional<LocalSums> local;
  if (p <= kLocalSumsColumns) local.emplace(p);
  auto add = [&](std::int32_t j, std::int32_t k, double v) {
    if (local && j <= k) {
      local->add(j, k, v);
    } else {
      add_matrix_element(xx, j, k, v);
    }
  };
  for (std::int32_t k = 0; k < p; ++k) add(k, k, 0.0);
  for (std::int64_t n = 0; n < state->work.spill_records; ++n) {
    if (read_usable_record(state, &record) > 0) continue;
    const double w = weighted && state->options.weight_given ? record.weight() : 1.0;
    for (std::int32_t j = 0; j < record.entries && record.columns[j] < p; ++j) {
      const double a = w * record.values[j];
      for (std::int32_t k = j; k < record.entries && record.columns[k] < p; ++k) {
        add(record.columns[j], record.columns[k], a * record.values[k]);
      }
    }
  }
  if (local) local->hand_to(xx);
  finish_matrix(xx);
  return 0;
}

}  // namespace

int accumulate_fixed_crossproducts(ProcState* state) { return accumulate(state, false); }

int accumulate_weighted_fixed_crossproducts(ProcState* state) { return accumulate(state, true); }
