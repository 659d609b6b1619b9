// The per-BY-group estimability basis: takes X'X from its matrix object, sweeps it in
// column order into H and the aliasing string, and hangs the basis on the group's work. Runs
// once per BY group while the X'X object exists.
#include <cstdint>
#include <vector>

#include "state/step_options.h"
#include "state/group_work.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/containment_memo.h"
#include "inference/estimability.h"
#include "inference/inference_record.h"
#include "qor/abi/matrix_extension.h"
#include "host/message_names.h"

namespace {

struct ContextMemory {
  qor::abi::MatrixMemory* table;

  void* allocate(std::uint64_t bytes) const {
    void* block = table != nullptr ? table->mx_alloc(table, bytes > 0 ? bytes : 1,
                                                     qor::abi::kMatrixAllocZeroed)
                                   : nullptr;
    if (block == nullptr) end_step(kOutOfMemory);
    return block;
  }
  void release(void* block) const {
    if (table != nullptr && block != nullptr) table->mx_dealloc(table, block);
  }
};

}  // namespace

void build_estimability_basis(const StepOptions& options, GroupWork& work) {
  auto* xx = work.xx_matrix;
  auto* context = work.matrix_context;
  ContextMemory memory{context != nullptr ? context->memory : nullptr};
  const std::int64_t p = work.p;

  auto* basis = static_cast<EstimabilityBasis*>(memory.allocate(sizeof(EstimabilityBasis)));
  if (basis == nullptr) return;
  basis->design = work.designs.fixed;
  basis->tolerance = options.zeta;

  const std::int64_t cells = p * p;
  if (cells > 2147483647LL) {
    // 8 p^2 beyond 2^64 cannot even be sized.
    bool beyond_address_space = cells > (static_cast<std::int64_t>(1) << 61);
    host_issue_message(kCatalog, beyond_address_space ? msg::kTooManyBytes : msg::kTooManyElements);
    end_step(kStatusAfterError);
  }
  basis->kept = static_cast<std::int32_t*>(memory.allocate(p * sizeof(std::int32_t)));
  basis->h = static_cast<double*>(memory.allocate(cells * sizeof(double)));
  auto* g = static_cast<double*>(memory.allocate(p * (p + 1) / 2 * sizeof(double)));
  auto* sweep_work = static_cast<double*>(memory.allocate(2 * p * sizeof(double)));
  if (basis->kept == nullptr || basis->h == nullptr || g == nullptr || sweep_work == nullptr) return;

  int code = qor::abi::kMatrixMissing;
  if (xx != nullptr && xx->methods != nullptr && xx->methods->mx_dense_rows != nullptr)
    code = xx->methods->mx_dense_rows(xx, g, 0);
  if (code != 0) {
    end_step_on_matrix_code(code);
  }
  // The containment memo keeps X'X before the sweep whenever constructed effects are present,
  // so the relations do not depend on which statements asked for the basis.
  if (options.has_constructed_effects != 0 && work.designs.fixed != nullptr) {
    free_containment_memo(work.designs.fixed);
    if (alloc_containment_memo(work.designs.fixed, g, static_cast<int>(p), work.group_pool) != 0) {
      end_step(kOutOfMemory);
    }
  }
  char* aliasing = work.inference_work != nullptr ? work.inference_work->pivot_status : nullptr;
  if (aliasing == nullptr) aliasing = static_cast<char*>(memory.allocate(p + 1));
  if (aliasing == nullptr) return;
  std::vector<std::uint8_t> dropped(static_cast<std::size_t>(p));
  if (const std::int32_t code = xx->methods->mx_dropped_pivots == nullptr
                                    ? qor::abi::kMatrixMissing
                                    : xx->methods->mx_dropped_pivots(xx, dropped.data());
      code != 0) {
    end_step_on_matrix_code(code);
  }
  sweep_estimability_basis(g, static_cast<int>(p), options.singular, aliasing, basis->h,
                           basis->kept, sweep_work, sweep_work + p, dropped.data());
  memory.release(sweep_work);
  memory.release(g);
  work.estimability_basis = basis;
}
