// Forms an AR(1) block: the lags go into column 0 and are copied along the diagonals. Orders
// 3 to 5 take them from the products d = s r, e = r r, f = s e, h = (r e) s and s (e e),
// other orders through pow_checked, so every entry is reproducible to the last bit.
#include "mme/ar1_block.h"

#include "numeric/checked_math.h"
#include "numeric/packed_index.h"

void form_ar1_block(double s, double r, std::int32_t t, double* block) {
  block[0] = s;
  if (t >= 3 && t <= 5) {
    const double d = s * r, e = r * r, f = s * e, h = (r * e) * s;
    const double products[] = {s, d, f, h, s * (e * e)};
    for (std::int32_t m = 1; m < t; ++m) block[packed_lower_index(m, 0)] = products[m];
  } else {
    for (std::int32_t m = 1; m < t; ++m) block[packed_lower_index(m, 0)] = s * pow_checked(r, m);
  }
  for (std::int32_t i = 1; i < t; ++i)
    for (std::int32_t k = 1; k <= i; ++k) block[packed_lower_index(i, k)] = block[packed_lower_index(i - k, 0)];
}
