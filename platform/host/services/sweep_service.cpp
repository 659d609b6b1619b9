// The host's pivot sweep: A_kk <- 1/b, the pivot row and column scaled by -1/b and 1/b,
// every other element reduced by the signed outer product of the pivot row and column,
// so that a second sweep of the same pivot restores the matrix; and the host's step after
// each sweep of the module (vector 0, slot 211).
#include "qor/host/sweep_service.h"

#include "core/runtime_internal.h"

#include "qor/abi/pivot_sweep.h"
#include "qor/abi/simd_lanes.h"
#include "qor/host/op_registry.h"

#include <cstring>

namespace {
inline std::int64_t row_start(std::int64_t j) { return j * (j + 1) / 2; }
}  // namespace

void sweep_packed_pivot(double* a, std::int32_t k, std::int32_t n, char* status, double* work,
                        double tol) {
  if (a == nullptr || status == nullptr || work == nullptr) return;
  // work holds the signed pivot column; the multiplier of row j is read back from the
  // scaled pivot row (j < k) or column (j > k), which the update does not touch.
  if (!prepare_pivot_sweep(a, k, n, status, tol, work, nullptr)) return;
  const bool was_swept = status[k] == '0';
  double* rowk = a + row_start(k);
  for (std::int32_t j = 0; j < n; ++j) {
    if (j == k) continue;
    double r;
    if (j < k) {
      bool same = (status[j] == '1') == was_swept;
      r = same ? -rowk[j] : rowk[j];
    } else {
      r = a[row_start(j) + k];
    }
    subtract_scaled_lanes(a + row_start(j), r, work, j + 1);
  }
}

namespace {
// Called by the module after each pivot of its sweep, on the step's thread once the workers
// of a threaded sweep are done; the stand-in only counts the calls.
void after_sweep() { ++host_runtime().after_sweeps; }

void install_sweep_services(HostRuntime* runtime) {
  host_register_op<qor::host::op::host_sweep_pivot>(runtime, &sweep_packed_pivot);
  host_register_op<qor::host::op::host_after_sweep>(runtime, &after_sweep);
}
}  // namespace

QOR_HOST_SERVICES(install_sweep_services);
