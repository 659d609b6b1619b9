// Per-evaluation cost of the matrix extension on two mixed-model-shaped equations: one random
// factor of 100,000 levels with 10 fixed columns, and two crossed factors of 10,000 x 1,000
// levels over 1,000,000 records. Reports assembly, analysis, refactorization after an in-place
// G-inverse update, solve and selected inversion, next to CHOLMOD's supernodal factorization.
#include <qor/abi/matrix_extension.h>
#include <qor/matrix/matrix_extension_factory.h>
#include <suitesparse/cholmod.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "../common/bench_support.h"

namespace {

using qor::abi::MatrixObject;


struct Shape {
  const char* name;
  int fixed;
  std::vector<int> levels;  // random factors
  long records;
};

// Deterministic pseudo-random numbers (64-bit LCG).
struct Lcg {
  uint64_t s = 12345;
  uint64_t next() { return s = s * 6364136223846793005ULL + 1442695040888963407ULL; }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

void run(const Shape& shape) {
  const int p = shape.fixed;
  int q = 0;
  for (int l : shape.levels) q += l;
  const int n = p + q;
  auto* ext = qor_matrix_extension_create();
  qor::abi::MatrixContext* ctx = nullptr;
  qor::abi::matrix_create_context(ext, &ctx);
  MatrixObject* c = nullptr;
  ctx->factory->mx_create_sparse(ctx, &c, n);
  c->fixed_columns = p;
  const auto& mx = *c->methods;

  // Assembly: every record adds its L(L+1)/2 cross-products.
  Lcg rng;
  std::vector<int> cols(p + shape.levels.size());
  std::vector<double> vals(cols.size());
  auto t0 = std::chrono::steady_clock::now();
  for (long r = 0; r < shape.records; ++r) {
    cols[0] = 0;
    vals[0] = 1.0;
    for (int k = 1; k < p; ++k) {
      cols[k] = k;
      vals[k] = rng.uniform() - 0.5;
    }
    int base = p;
    for (size_t f = 0; f < shape.levels.size(); ++f) {
      cols[p + f] = base + static_cast<int>((rng.next() >> 33) % shape.levels[f]);
      vals[p + f] = 1.0;
      base += shape.levels[f];
    }
    for (size_t a = 0; a < cols.size(); ++a) {
      for (size_t b = a; b < cols.size(); ++b) mx.mx_add_element(c, cols[a], cols[b], vals[a] * vals[b], 1);
    }
  }
  const double t_assemble = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  mx.mx_finish(c, std::numeric_limits<double>::quiet_NaN());
  const double t_finish = seconds_since(t0);

  // Z'Z diagonal kept for the in-place update of the G-inverse (one variance per factor).
  std::vector<double> zz(q);
  for (int k = 0; k < q; ++k) zz[k] = c->values[c->row_starts[p + k]];
  std::vector<double> rhs(n), x(n), diag(n), z(c->value_count);
  for (int k = 0; k < n; ++k) rhs[k] = std::sin(0.001 * k);

  // The first solve of a fit: every G-inverse entry 0, the random block only semidefinite.
  t0 = std::chrono::steady_clock::now();
  const int first_rc = mx.mx_solve(c, rhs.data(), x.data(), 1);
  const double t_first = seconds_since(t0);
  const int first_rank = c->rank;

  const int evaluations = 5;
  // Best of the evaluations, each side: the machine is shared.
  double t_refactor = 1e30, t_solve = 1e30, t_selinv = 1e30, t_diag = 1e30;
  int rank = 0;
  for (int e = 0; e < evaluations; ++e) {
    const double ratio = 0.5 + 0.25 * e;
    for (int k = 0; k < q; ++k) c->values[c->row_starts[p + k]] = zz[k] + ratio;
    c->state = qor::abi::kMatrixStateRefactor;
    t0 = std::chrono::steady_clock::now();
    int rc = mx.mx_factor(c, 0);
    t_refactor = std::min(t_refactor, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    rc |= mx.mx_solve(c, rhs.data(), x.data(), 1);
    t_solve = std::min(t_solve, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    rc |= mx.mx_selected_inverse(c, z.data());
    t_selinv = std::min(t_selinv, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    rc |= mx.mx_inverse_diagonal(c, diag.data());
    t_diag = std::min(t_diag, seconds_since(t0));
    rank = c->rank;
    if (rc != 0) std::printf("  evaluation %d failed: %d\n", e, rc);
  }

  // CHOLMOD's supernodal factorization of the same matrix (lower triangle by columns is the
  // upper triangle by rows), its own ordering, analysis timed apart.
  cholmod_common cm;
  cholmod_start(&cm);
  cm.supernodal = CHOLMOD_SUPERNODAL;
  cholmod_sparse* a = cholmod_allocate_sparse(n, n, c->value_count, 1, 1, -1, CHOLMOD_REAL, &cm);
  auto* ap = static_cast<int*>(a->p);
  auto* ai = static_cast<int*>(a->i);
  auto* ax = static_cast<double*>(a->x);
  for (int k = 0; k <= n; ++k) ap[k] = c->row_starts[k];
  for (long k = 0; k < c->value_count; ++k) {
    ai[k] = static_cast<int>(c->column_indexes[k]);
    ax[k] = c->values[k];
  }
  t0 = std::chrono::steady_clock::now();
  cholmod_factor* lf = cholmod_analyze(a, &cm);
  const double t_cm_analyze = seconds_since(t0);
  double t_cm_factor = 1e30;
  for (int e = 0; e < evaluations; ++e) {
    t0 = std::chrono::steady_clock::now();
    cholmod_factorize(a, lf, &cm);
    t_cm_factor = std::min(t_cm_factor, seconds_since(t0));
  }
  const double cm_status = cm.status;
  const double cm_lnz = cm.lnz;
  cholmod_free_factor(&lf, &cm);
  cholmod_free_sparse(&a, &cm);
  cholmod_finish(&cm);

  const double ours = t_refactor + t_solve + t_selinv;
  std::printf("%s: order %d, stored %lld, rank %d\n", shape.name, n,
              static_cast<long long>(c->value_count), rank);
  std::printf("  assembly %.3f s, finish+analysis %.3f s\n", t_assemble, t_finish);
  std::printf("  first solve with zero G-inverse: code %d, rank %d, %.4f s\n", first_rc, first_rank,
              t_first);
  std::printf("  per evaluation (best of %d): refactor %.4f s, solve %.4f s, selected inverse %.4f s, "
              "inverse diagonal %.4f s\n",
              evaluations, t_refactor, t_solve, t_selinv, t_diag);
  std::printf("  CHOLMOD supernodal: analysis %.3f s, factorization %.4f s (status %g, nnz(L) %.0f)\n",
              t_cm_analyze, t_cm_factor, cm_status, cm_lnz);
  std::printf("  refactor + solve + selected inverse = %.2f x bare factorization\n",
              ours / t_cm_factor);
  ctx->factory->mx_release(ctx, &ctx);
  ext->release(ext);
}

}  // namespace

// With an argument, only the shapes whose name contains it.
int main(int argc, char** argv) {
  const Shape shapes[] = {
      {"one factor, 100000 levels, 10 fixed", 10, {100000}, 1000000},
      {"crossed 10000 x 1000, 10 fixed, 1e6 records", 10, {10000, 1000}, 1000000},
      {"crossed 5000 x 500, 3 fixed, 200000 records", 3, {5000, 500}, 200000},
  };
  for (const Shape& shape : shapes) {
    if (argc < 2 || std::strstr(shape.name, argv[1]) != nullptr) run(shape);
  }
  return 0;
}
