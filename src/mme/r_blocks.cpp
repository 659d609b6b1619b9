// Forms the R block of the REPEATED structure (VC, UN, CHOL, AR(1)) for one group from the
// current parameters, and inverts it by the packed rule. Group g reads its own
// params_per_group values from the structure's first parameter.
#include "mme/r_blocks.h"

#include <algorithm>

#include "mme/ar1_block.h"
#include "mme/banded_factor.h"
#include "numeric/packed_index.h"

namespace {



// (L L')(i, k) = sum over m <= k of L(i, m) L(k, m).
void form_factor_product(const double* v, std::int32_t n, std::int32_t band, double* block) {
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t k = 0; k <= i; ++k) {
      double sum = 0.0;
      for (std::int32_t m = 0; m <= k; ++m)
        sum += banded_factor_element(v, i, m, band) * banded_factor_element(v, k, m, band);
      block[packed_lower_index(i, k)] = sum;
    }
}

}  // namespace

bool form_r_block(const CovParameterLayout& layout, const double* params, std::int32_t g,
                  RBlockScale scale, double residual_variance, double* block) {
  if (!layout.has_repeated) return false;
  const RepeatedLayout& rep = layout.repeated;
  const std::int32_t n = rep.block_order;
  const double* v = params + rep.first_param + static_cast<std::int64_t>(g) * rep.params_per_group;
  const double unit = scale == RBlockScale::profiled ? 1.0 : residual_variance;
  switch (rep.kind) {
    case CovKind::vc: {
      const double b = rep.params_per_group > 0 ? v[0] : unit;
      for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t k = 0; k < i; ++k) block[packed_lower_index(i, k)] = 0.0;
        block[packed_lower_index(i, i)] = b;
      }
      return true;
    }
    case CovKind::un:
    case CovKind::chol:
      form_factor_product(v, n, rep.band, block);
      return true;
    case CovKind::ar1:
      if (rep.params_per_group == 2)
        form_ar1_block(v[0], v[1], n, block);
      else
        form_ar1_block(unit, v[0], n, block);
      return true;
    default:
      return false;
  }
}

BlockInverse invert_r_block(double* block, std::int32_t n, double tol) {
  return invert_dense_block(block, n, tol);
}
