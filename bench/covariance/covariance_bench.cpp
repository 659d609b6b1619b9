// Times forming and inverting covariance blocks: one UN G block of order t (t = 5, 50, 200)
// through its factor against LAPACK dpotrf + dpotri on L L', a CS block by the packed rule,
// and 20,000 AR(1) R blocks of order 5 formed and inverted one after another (one per
// subject). Prints the best of five runs in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "mme/g_blocks.h"
#include "mme/r_blocks.h"

extern "C" {
// Each timing function prepares its layout, parameters and output block once, then hands best_us a
// closure holding just the work to be measured. lay_out serves the two G block timings, while the
// AR(1) timing describes its repeated effect itself. For UN the same factor feeds both sides:
// directly as parameters, and multiplied out to a dense matrix for LAPACK.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace {

// Keeps the minimum rather than the mean, so a run slowed by first-time allocation or by other
// processes does not count.
double best_us(const std::function<void()>& run) {
  double best = 1e300;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return best;
}

// A single effect with t columns makes the block of order t. UN gets an unlimited band so that its
// whole triangle is parameters.
CovParameterLayout lay_out(std::int32_t type, int t) {
  CovTermRequest r;
  r.cov_type = type;
  r.band = type == kCovUn ? kUnlimitedBand : 1;
  r.effect_columns = {t};
  r.effect_names = {"e"};
  CovParameterLayout layout;
  lay_out_cov_parameters({r}, nullptr, false, false, &layout);
  return layout;
}

void time_un(int t) {
  const CovParameterLayout layout = lay_out(kCovUn, t);
  std::vector<double> params;
  // Fills the factor's lower triangle row by row: 1, then 0.15, 1.01, then 0.1, 0.15, 1.02, and so
  // on. With the value appended after the loop, t = 5 gives 15 + 1 = 16 parameters.
  for (int i = 0; i < t; ++i)
    for (int j = 0; j <= i; ++j) params.push_back(i == j ? 1.0 + 0.01 * i : 0.3 / (1 + i - j));
  params.push_back(1.0);
  std::vector<double> block(static_cast<size_t>(t) * (t + 1) / 2);
  double* blocks[] = {block.data()};
  GBlockTotals totals;
  const double ours = best_us([&] {
    form_invert_g_blocks(layout, params.data(), blocks, 1e-12, true, 1.0, &totals);
  });
  // LAPACK on the dense L L' of the same factor.
  std::vector<double> g(static_cast<size_t>(t) * t, 0.0);
  // The sum stops at min(i, j) because the factor is zero above its diagonal. The result is
  // symmetric, so LAPACK's column order reads the same matrix.
  for (int i = 0; i < t; ++i)
    for (int j = 0; j < t; ++j)
      for (int m = 0; m <= std::min(i, j); ++m)
        g[i * t + j] += params[i * (i + 1) / 2 + m] * params[j * (j + 1) / 2 + m];
  std::vector<double> work;
  const double lapack = best_us([&] {
    // dpotrf and dpotri overwrite their input, so each run starts from a new copy of g; the time
    // shown includes that copy.
    work = g;
    int info = 0;
    dpotrf_("L", &t, work.data(), &t, &info);
    dpotri_("L", &t, work.data(), &t, &info);
  });
  std::printf("UN G block t=%-4d form+invert %10.2f us   LAPACK dpotrf+dpotri %10.2f us\n", t,
              ours, lapack);
}

void time_cs(int t) {
  const CovParameterLayout layout = lay_out(kCovCs, t);
  // CS takes three values at every t, whereas the UN list grows with the square of t.
  const std::vector<double> params = {1.0, 0.3, 1.0};
  std::vector<double> block(static_cast<size_t>(t) * (t + 1) / 2);
  double* blocks[] = {block.data()};
  GBlockTotals totals;
  const double ours = best_us([&] {
    form_invert_g_blocks(layout, params.data(), blocks, 1e-12, true, 1.0, &totals);
  });
  std::printf("CS G block t=%-4d form+invert %10.2f us\n", t, ours);
}

void time_ar1_subjects(int subjects, int n) {
  RepeatedRequest rep;
  rep.cov_type = kCovAr;
  rep.block_order = n;
  rep.subject_count = subjects;
  rep.effect_name = "Time";
  CovParameterLayout layout;
  lay_out_cov_parameters({}, &rep, false, false, &layout);
  const std::vector<double> params = {0.6, 2.0};
  std::vector<double> block(static_cast<size_t>(n) * (n + 1) / 2);
  double sum = 0.0;
  const double ours = best_us([&] {
    for (int s = 0; s < subjects; ++s) {
      // One block is reused for all subjects. The inverse replaces its contents, so it must be
      // formed again before each inversion.
      form_r_block(layout, params.data(), 0, RBlockScale::profiled, 2.0, block.data());
      sum += invert_r_block(block.data(), n, 1e-12).log_det;
    }
  });
  // ours is in microseconds for all subjects together: 2000 us over 20,000 subjects would print as
  // 100 ns per block.
  std::printf("AR(1) R blocks N=%d x %d subjects form+invert %10.2f us (%.1f ns per block)\n", n,
              subjects, ours, 1000.0 * ours / subjects);
  // Using sum here keeps the compiler from dropping the inversions as unused work.
  if (sum == 0.0) std::printf("(no determinant)\n");
}

}  // namespace

int main() {
  for (int t : {5, 50, 200}) time_un(t);
  for (int t : {5, 50, 200}) time_cs(t);
  time_ar1_subjects(20000, 5);
  return 0;
}
