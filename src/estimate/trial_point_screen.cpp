// The structure checks of a trial point: VC variances above 0, a CS covariance above
// -variance/t, UN and CHOL factor diagonals at or above their floor, each group on its own
// values. Other structures are left to the bounds and the block inversion.
#include "estimate/trial_point_screen.h"

namespace {

bool is_held(const std::uint8_t* held, std::int32_t i) { return held != nullptr && held[i] != 0; }

}  // namespace

ScreenResult screen_trial_point(const CovParameterLayout& layout, const double* params,
                                const std::uint8_t* held) {
  ScreenResult result;
  auto fail = [&result](ScreenCode code, std::int32_t i) {
    result.code = code;
    result.parameter = i;
    return result;
  };
  for (const CovTermLayout& term : layout.terms) {
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      const std::int32_t first = term_parameter(term, g, 0);
      switch (term.kind) {
        case CovKind::vc:
          for (std::int32_t e = 0; e < term.params_per_group; ++e)
            if (!is_held(held, first + e) && params[first + e] <= 0.0)
              return fail(ScreenCode::outside, first + e);
          break;
        case CovKind::cs:
          if (!is_held(held, first) && !is_held(held, first + 1) &&
              params[first + 1] <= -params[first] / term.block_order)
            return fail(ScreenCode::not_positive_definite, first + 1);
          break;
        case CovKind::un:
        case CovKind::chol: {
          // Row l's diagonal sits after the row's band-limited elements.
          std::int32_t position = 0;
          for (std::int32_t l = 0; l < term.block_order; ++l) {
            position += l < term.band ? l : term.band - 1;
            const std::int32_t i = first + position;
            if (!is_held(held, i) && params[i] < kFactorDiagonalFloor)
              return fail(ScreenCode::not_positive_definite, i);
            ++position;
          }
          break;
        }
        default:
          break;
      }
    }
  }
  return result;
}
