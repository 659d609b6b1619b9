// Four-lane double vectors (GCC vector extensions) for the inner loops of the packed
// kernels, shared by the host's pivot sweep and the module's threaded sweep so both give the
// same bits. Lane arithmetic is element by element without fused multiply-add, so the
// generic build (two SSE2 halves) and the wide build (one AVX register) give equal bits.
#pragma once

#include <cstdint>
#include <cstring>

typedef double Lanes4 __attribute__((vector_size(32)));

// dst[f] -= r * src[f] for f < len.
inline __attribute__((always_inline)) void subtract_scaled_lanes(double* dst, double r,
                                                                 const double* src,
                                                                 std::int64_t len) {
  std::int64_t f = 0;
  for (; f + 4 <= len; f += 4) {
    Lanes4 d, s;
    std::memcpy(&d, dst + f, sizeof d);
    std::memcpy(&s, src + f, sizeof s);
    d -= r * s;
    std::memcpy(dst + f, &d, sizeof d);
  }
  for (; f < len; ++f) dst[f] -= r * src[f];
}

// Sum of p[m] q[m], m < len, in four lane sums combined as (s0 + s1) + (s2 + s3), the
// remainder added to s0 first.
inline __attribute__((always_inline)) double dot_lanes(const double* p, const double* q,
                                                       std::int64_t len) {
  Lanes4 acc = {0.0, 0.0, 0.0, 0.0};
  std::int64_t m = 0;
  for (; m + 4 <= len; m += 4) {
    Lanes4 x, y;
    std::memcpy(&x, p + m, sizeof x);
    std::memcpy(&y, q + m, sizeof y);
    acc += x * y;
  }
  double s0 = acc[0];
  for (; m < len; ++m) s0 += p[m] * q[m];
  return (s0 + acc[1]) + (acc[2] + acc[3]);
}
