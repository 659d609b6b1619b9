// Cost per evaluation of the dense G-term and REPEATED gradients on large models: random
// intercept and slope (UN) over 10,000 subjects of 10 records, and REPEATED AR(1) over 20,000
// subjects of 5 times. Each is timed through one selected inversion of C and against the
// unit-solve method (one solve of C per needed column, one data pass per column). Writes the
// simulated data as CSV for the R peers (argument: output folder).
#include <qor/abi/matrix_extension.h>
#include <qor/matrix/matrix_extension_factory.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "bench_support.h"
#include "state/proc_state.h"
#include "host/host_ops.h"
#include "state/derivative_buffers.h"
#include "estimate/dense_term_gradient.h"
#include "estimate/fit_steps.h"
#include "levelize_harness.h"
#include "mme/cov_block_objects.h"
#include "mme/r_blocks.h"
#include "mme/spill_record.h"
#include "mme/subject_r_block.h"

namespace {

using qor::abi::MatrixObject;
// Simulates mixed-model data, builds the coefficient matrix C from it and times gradient routines
// on the result. Both benchmarks follow one order: write the rows to CSV while summing cross
// products, add the elements to a sparse matrix, finish it, solve it, then hand pointers to a
// ProcState for the gradient call. The ProcState borrows local vectors and matrices, so these must
// outlive that call. The gradient step comes after the solve because it takes the solution from
// it.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Owns the matrix extension and a context created from it. The context is released first, while
// the extension it came from still exists.
struct Extension {
  HostExtension* ext = qor_matrix_extension_create();
  qor::abi::MatrixContext* ctx = nullptr;
  Extension() { qor::abi::matrix_create_context(ext, &ctx); }
  ~Extension() {
    ctx->factory->mx_release(ctx, &ctx);
    ext->release(ext);
  }
};

// y = b0 + b1 x + u0 + u1 x + e over `subjects` subjects of 10 records; C with G = UN.
void bench_un(const std::filesystem::path& out_dir) {
  const int subjects = 10000, per = 10, p = 2, t = 2;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  std::FILE* csv = create_bench_file(out_dir / "gside_un.csv");
  std::fprintf(csv, "subject,x,y\n");
  CovTermRequest request;
  request.cov_type = kCovUn;
  request.band = kUnlimitedBand;
  request.effect_columns = {1, 1};
  request.effect_names = {"Intercept", "x"};
  request.subject_count = subjects;
  CovParameterLayout layout;
  lay_out_cov_parameters({request}, nullptr, false, false, &layout);
  std::vector<double> theta{0.9, 0.2, 0.5, 1.0};  // L(1,1), L(2,1), L(2,2) as ratios; residual

  Extension e;
  MatrixObject* block = nullptr;
  e.ctx->factory->mx_create_dense_block(e.ctx, &block, t);
  GBlockTotals totals;
  form_invert_g_block_objects(layout, theta.data(), &block, 1e-12, true, 1.0, &totals);
  // The inverse of G is read as a packed lower triangle: gi[0] is (1,1), gi[1] is (2,1) and gi[2]
  // is (2,2). One block serves all subjects, since they share the same G.
  const double* gi = block->values;

  // The order is 2 + 10,000 * 2 = 20,002. Fixed columns come first, then two columns per subject,
  // so the subject with s = 3 owns columns 8 and 9.
  const int order = p + subjects * t;
  MatrixObject* c = nullptr;
  e.ctx->factory->mx_create_sparse(e.ctx, &c, order);
  c->fixed_columns = p;
  std::vector<double> rhs(order, 0.0);
  double xx[3] = {0, 0, 0};
  for (int s = 0; s < subjects; ++s) {
    const double u0 = normal(rng), u1 = 0.5 * normal(rng);
    double zz[3] = {0, 0, 0};
    const int col = p + s * t;
    for (int k = 0; k < per; ++k) {
      // x runs from -4.5 to 4.5 and is the same for each subject, so zz ends as 10, 0 and 82.5.
      const double x = k - 4.5;
      // The simulated standard deviations are 25 for the intercept, 6 * 0.5 = 3 for the slope and
      // 25 for the residual.
      const double y = 250.0 + 10.0 * x + 25.0 * u0 + 6.0 * u1 * x + 25.0 * normal(rng);
      std::fprintf(csv, "%d,%.17g,%.17g\n", s + 1, x, y);
      zz[0] += 1;
      zz[1] += x;
      zz[2] += x * x;
      rhs[0] += y;
      rhs[1] += x * y;
      rhs[col] += y;
      rhs[col + 1] += x * y;
    }
    // The random columns are the fixed columns restricted to one subject, so X'X is the sum of the
    // subjects' Z'Z: 100,000, 0 and 825,000 in the end.
    for (int k = 0; k < 3; ++k) xx[k] += zz[k];
    // Only elements with row <= column are added. The same three sums fill the fixed-by-random
    // block and the subject's diagonal block, and the inverse of G goes into the diagonal block
    // alone.
    c->methods->mx_add_element(c, 0, col, zz[0], 1);
    c->methods->mx_add_element(c, 0, col + 1, zz[1], 1);
    c->methods->mx_add_element(c, 1, col, zz[1], 1);
    c->methods->mx_add_element(c, 1, col + 1, zz[2], 1);
    c->methods->mx_add_element(c, col, col, zz[0] + gi[0], 1);
    c->methods->mx_add_element(c, col, col + 1, zz[1] + gi[1], 1);
    c->methods->mx_add_element(c, col + 1, col + 1, zz[2] + gi[2], 1);
  }
  std::fclose(csv);
  c->methods->mx_add_element(c, 0, 0, xx[0], 1);
  c->methods->mx_add_element(c, 0, 1, xx[1], 1);
  c->methods->mx_add_element(c, 1, 1, xx[2], 1);
  c->methods->mx_finish(c, kMissing);

  std::vector<double> solution(order);
  auto start = std::chrono::steady_clock::now();
  c->methods->mx_solve(c, rhs.data(), solution.data(), 1);
  const double first_solve = seconds_since(start);
  // Asks for a new factorization, so the second timing covers what each evaluation costs once C
  // has changed, instead of a solve with the factor already held.
  c->state = qor::abi::kMatrixStateRefactor;
  start = std::chrono::steady_clock::now();
  c->methods->mx_solve(c, rhs.data(), solution.data(), 1);
  const double refactor_solve = seconds_since(start);

  ProcState state{};
  state.work.p = p;
  state.work.q = order - p;
  state.work.pq = order;
  // A set value close to the simulated 25 * 25 = 625, not an estimate from these data.
  state.results.residual_variance = 600.0;
  state.work.cov_layout = &layout;
  state.work.g_block_objects = &block;
  state.work.mme_matrix = c;
  state.results.solution = solution.data();
  // The random effects start p entries into the same solution vector, so nothing is copied.
  state.results.random_solution = solution.data() + p;
  state.work.covparm_work = theta.data();
  std::vector<double> a(3);
  double tr = 0, qq = 0;
  start = std::chrono::steady_clock::now();
  sum_g_block_gradient_terms(state.work, state.results, 0, a.data(), &tr, &qq);
  const double selected = seconds_since(start);

  // The unit-solve method: one solve per random column.
  std::vector<double> unit(order, 0.0), x(order), w(4, 0.0);
  start = std::chrono::steady_clock::now();
  for (int s = 0; s < subjects; ++s) {
    for (int k = 0; k < t; ++k) {
      const int col = p + s * t + k;
      // Solving for a unit vector gives one column of the inverse of C, of which only the rows of
      // the same subject are summed into the 2 x 2 matrix w. For s = 3 and k = 1, col is 9, and
      // x[8] and x[9] go to w[2] and w[3]. The entry is set back to zero so that the next
      // right-hand side again holds a single 1.
      unit[col] = 1.0;
      c->methods->mx_solve(c, unit.data(), x.data(), 1);
      unit[col] = 0.0;
      for (int l = 0; l < t; ++l) w[k * t + l] += x[p + s * t + l];
    }
  }
  const double solves = seconds_since(start);
  std::printf("UN intercept+slope, %d subjects x %d records (order of C %d)\n", subjects, per, order);
  std::printf("  first factor+solve %.3f s, refactor+solve per evaluation %.3f s\n", first_solve, refactor_solve);
  std::printf("  gradient sums, selected inverse: %.3f s per evaluation\n", selected);
  std::printf("  gradient sums, %d unit solves:  %.3f s per evaluation\n", subjects * t, solves);
  std::printf("  peak memory %.0f MiB\n", peak_rss_mib());
}

// y = b0 + time effects + b x + e, e AR(1) within subject, 5 times; C = X' R^-1 X. With
// TYPE=UN the same data under NOPROFILE, 15 factor elements.
void bench_repeated(const std::filesystem::path& out_dir, std::int32_t cov_type) {
  // p is 7: column 0 is the intercept, 1 to 5 are the times and 6 is x. The time columns add up to
  // the intercept, so C is singular, and the code below uses its rank instead of p.
  const int subjects = 20000, times = 5, p = 1 + times + 1;  // intercept, time levels, x
  std::mt19937_64 rng(13);
  std::normal_distribution<double> normal;
  const bool un = cov_type == kCovUn;
  std::FILE* csv = create_bench_file(out_dir / (un ? "gside_un_r.csv" : "gside_ar1.csv"));
  std::fprintf(csv, "subject,time,x,y\n");
  RepeatedRequest rep;
  rep.cov_type = cov_type;
  rep.band = un ? kUnlimitedBand : 1;
  rep.block_order = times;
  rep.effect_name = "time";
  rep.subject_count = subjects;
  CovParameterLayout layout;
  lay_out_cov_parameters({}, &rep, un, false, &layout);
  std::vector<double> theta{0.6, 1.0};
  if (un) {
    theta.clear();
    // Fills the lower triangle row by row (1, 0.3, 1, 0.3, 0.3, 1 and so on), 15 values for five
    // times.
    for (int i = 0; i < times; ++i)
      for (int j = 0; j <= i; ++j) theta.push_back(i == j ? 1.0 : 0.3);
  }

  levelize_test::LevelizeHarness host;
  SpillFiles files{};
  open_spill_file(&files.usable_file, kSpillKindUsable);
  std::vector<double> r(times * (times + 1) / 2);
  form_r_block(layout, theta.data(), 0, RBlockScale::profiled, 1.0, r.data());
  // From here on r holds the inverse of R, in place of R. It is computed once because all subjects
  // have the same five times.
  invert_r_block(r.data(), times, 1e-12);
  std::vector<double> cm(p * p, 0.0), rhs(p, 0.0);
  std::vector<std::int32_t> counts(subjects, times);
  double yry = 0.0;
  for (int s = 0; s < subjects; ++s) {
    std::vector<std::vector<double>> rows;
    std::vector<double> ys;
    double prev = 0.0;
    for (int k = 0; k < times; ++k) {
      const double x = normal(rng);
      // Since 0.36 + 0.64 = 1, an error with variance 1 passes that variance on to the next time.
      // The coefficient 0.6 is also the first AR value in theta.
      prev = 0.6 * prev + 0.8 * normal(rng);
      const double y = 10.0 + 0.5 * k + 2.0 * x + prev;
      std::fprintf(csv, "%d,%d,%.17g,%.17g\n", s + 1, k + 1, x, y);
      // A record holds three design entries, then y, then the time's position in the block. For k
      // = 2 the indices are 0, 3, 6, 3 and 2.
      std::vector<std::int32_t> idx{0, 1 + k, p - 1, 3, k};
      std::vector<double> val{1.0, 1.0, x, y, 1.0};
      write_spill_record(files.usable_file, kSpillUsable, 3, idx.data(), val.data());
      std::vector<double> row(p, 0.0);
      row[0] = 1.0;
      row[1 + k] = 1.0;
      row[p - 1] = x;
      rows.push_back(row);
      ys.push_back(y);
    }
    for (int a = 0; a < times; ++a) {
      for (int b = 0; b < times; ++b) {
        // r stores one triangle only, so the larger index must select the row: a = 1 and b = 3
        // read element 3 * 4 / 2 + 1 = 7.
        const double rab = r[a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a];
        for (int i = 0; i < p; ++i) {
          // The double loop over times adds the subject's share of X' R^-1 y, X' R^-1 X and y'
          // R^-1 y, and it visits both (a, b) and (b, a), so cm becomes a full square matrix.
          rhs[i] += rows[a][i] * rab * ys[b];
          for (int j = 0; j < p; ++j) cm[i * p + j] += rows[a][i] * rab * rows[b][j];
        }
        yry += ys[a] * rab * ys[b];
      }
    }
  }
  std::fclose(csv);

  Extension e;
  MatrixObject* c = nullptr;
  e.ctx->factory->mx_create_sparse(e.ctx, &c, p);
  c->fixed_columns = p;
  for (int i = 0; i < p; ++i)
    for (int j = i; j < p; ++j) c->methods->mx_add_element(c, i, j, cm[i * p + j], 1);
  c->methods->mx_finish(c, kMissing);
  std::vector<double> solution(p);
  c->methods->mx_solve(c, rhs.data(), solution.data(), 1);
  // b_rhs is b' X' R^-1 y; subtracting it from yry leaves the weighted residual sum of squares.
  double b_rhs = 0.0;
  for (int i = 0; i < p; ++i) b_rhs += solution[i] * rhs[i];

  std::vector<double> gradient(theta.size());
  DerivativeBuffers buffers{gradient.data(), nullptr};
  ProcState state{};
  state.work.p = p;
  state.work.pq = p;
  state.results.rank_c = c->rank;
  state.work.noprofile = un ? 1 : 0;
  // For AR(1) the residual variance is profiled: the residual sum of squares over 100,000 records
  // less the rank. Under NOPROFILE theta already carries the full scale, so the factor is 1.
  state.results.residual_variance = un ? 1.0 : (yry - b_rhs) / (subjects * times - c->rank);
  state.options.singres = 1.110223024625157e-12;
  state.work.cov_layout = &layout;
  state.work.repeated_record_counts = counts.data();
  state.work.spill_files = &files;
  state.work.derivative_buffers = &buffers;
  state.work.mme_matrix = c;
  state.results.solution = solution.data();
  state.work.covparm_work = theta.data();
  // Starts at the first gradient entry and is advanced by the call; its final value is printed as
  // the number of entries.
  std::int32_t next = 0;
  auto start = std::chrono::steady_clock::now();
  add_repeated_gradient(state.fit_context(), &next);
  const double selected = seconds_since(start);

  // One read pass over UTDATA: the unit-solve method makes p + 1 of them per parameter.
  std::vector<std::int32_t> idx(p + 2);
  std::vector<double> val(p + 2);
  start = std::chrono::steady_clock::now();
  // The pass must start at the first record, and its 100,000 reads match the records written
  // above.
  host_reset_utility_file(files.usable_file, 0);
  for (int k = 0; k < subjects * times; ++k) {
    std::int32_t entries = 0;
    read_spill_record(state.work, files.usable_file, &entries, idx.data(), val.data());
  }
  const double pass = seconds_since(start);
  std::printf("REPEATED %s, %d subjects x %d times (p = %d), %d gradient entries\n", un ? "UN" : "AR(1)",
              subjects, times, p, next);
  std::printf("  gradient entries (one pass, selected inverse): %.3f s per evaluation\n", selected);
  // The unit-solve method is not run here. Its reading time follows from the single pass: times 8
  // for p = 7, and again times the number of parameters.
  std::printf("  one bare read pass over UTDATA: %.3f s; the unit-solve method reads %d passes per parameter\n",
              pass, p + 1);
  std::printf("  peak memory %.0f MiB\n", peak_rss_mib());
  // Reaches files through state.work, so it must run while both are in scope and before the
  // harness declared above them is destroyed.
  close_spill_files(state.work);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path out_dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  bench_un(out_dir);
  bench_repeated(out_dir, kCovAr);
  bench_repeated(out_dir, kCovUn);
  return 0;
}
