// The equations fixture (see equation_fixture.h).
#include "equation_fixture.h"

#include <qor/matrix/matrix_extension_factory.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "host/module_globals.h"
#include "mme/spill_record.h"
#include "qor/abi/missing_value.h"

namespace {

constexpr double kSingres = 1.110223024625157e-12;

// Values of one column code for one row; `width` receives the number of columns it makes.
std::vector<double> item_values(const std::vector<std::vector<double>>& rows, std::size_t i,
                                const std::string& code, int* width) {
  // A row value serves as a 0-based CSV field here, so "v3" returns r[3], the fourth field.
  const auto& r = rows[i];
  if (code == "1") {
    *width = 1;
    return {1.0};
  }
  if (code[0] == 'v') {
    *width = 1;
    return {r[std::stoi(code.substr(1))]};
  }
  // The level count is the maximum over the whole data set, not this row, so a code has the same
  // width in every row and later columns keep their numbers. Levels must be whole numbers from 1.
  // Values 1 and 3 alone give three columns, the second of them zero in every row.
  int levels = 0;
  // For "s2,4" std::stoi stops at the comma, so k is 2. The field after the comma is parsed below
  // as j.
  const int k = std::stoi(code.substr(1));
  for (const auto& row : rows) levels = std::max(levels, static_cast<int>(row[k]));
  const int level = static_cast<int>(r[k]) - 1;
  if (code[0] == 'c') {
    *width = levels;
    std::vector<double> v(levels, 0.0);
    v[level] = 1.0;
    return v;
  }
  const int j = std::stoi(code.substr(code.find(',') + 1));  // s<k>,<j>
  *width = 2 * levels;
  std::vector<double> v(2 * levels, 0.0);
  // With three levels, a row at level 2 gives {0, 0, 1, r[j], 0, 0}.
  v[2 * level] = 1.0;
  v[2 * level + 1] = r[j];
  return v;
}

}  // namespace

// Numbers the columns with one running counter per row, fixed codes before random ones, so random
// columns start at p. The last CSV field is the response; weight and repeated level keep the
// defaults of DesignRecord.
DesignData design_from_csv(const std::string& path, const std::vector<std::string>& fixed,
                           const std::vector<std::string>& random) {
  const auto rows = read_csv(path);
  DesignData d;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    DesignRecord rec;
    int column = 0;
    auto add = [&](const std::vector<std::string>& codes, int* count) {
      *count = 0;
      for (const std::string& s : codes) {
        int width = 0;
        const std::vector<double> v = item_values(rows, i, s, &width);
        for (int k = 0; k < width; ++k) {
          // Zeros are not stored, so a covariate that is 0 in a row has no entry there. The
          // counter still advances by the full width.
          if (v[k] != 0.0) {
            rec.columns.push_back(column + k);
            rec.values.push_back(v[k]);
          }
        }
        column += width;
        *count += width;
      }
    };
    add(fixed, &d.p);
    add(random, &d.q);
    rec.y = rows[i].back();
    d.records.push_back(rec);
  }
  return d;
}

Dense dense_x(const DesignData& d) {
  Dense x(static_cast<int>(d.records.size()), d.p);
  for (std::size_t i = 0; i < d.records.size(); ++i)
    for (std::size_t k = 0; k < d.records[i].columns.size(); ++k)
      if (d.records[i].columns[k] < d.p) x(static_cast<int>(i), d.records[i].columns[k]) = d.records[i].values[k];
  return x;
}

// Column numbers in a record count from the start of X, so p is taken off: with p = 3, column 5 is
// column 2 of Z.
Dense dense_z(const DesignData& d) {
  Dense z(static_cast<int>(d.records.size()), d.q);
  for (std::size_t i = 0; i < d.records.size(); ++i)
    for (std::size_t k = 0; k < d.records[i].columns.size(); ++k)
      if (d.records[i].columns[k] >= d.p)
        z(static_cast<int>(i), d.records[i].columns[k] - d.p) = d.records[i].values[k];
  return z;
}

std::vector<double> responses(const DesignData& d) {
  std::vector<double> y;
  for (const DesignRecord& r : d.records) y.push_back(r.y);
  return y;
}

void EquationFixture::SetUp() {
  HostFixture::SetUp();
  state = std::make_unique<ProcState>();
  // load() sets only some fields and relies on the others being zero: it only ever raises
  // max_row_length, and leaves r_block_objects alone when the layout has no repeated part.
  std::memset(state.get(), 0, sizeof(ProcState));
  ext = qor_matrix_extension_create();
  ASSERT_EQ(qor::abi::matrix_create_context(ext, &ctx), 0);
}

// Releases in reverse order of creation: the spill file through the state that points to it, the
// context, then the extension that made it. A test that never called load() has no open file.
// Clearing the block lists drops pointers only.
void EquationFixture::TearDown() {
  if (files.usable_file != nullptr) close_spill_files(state->work);
  if (ctx != nullptr) ctx->factory->mx_release(ctx, &ctx);
  if (ext != nullptr) ext->release(ext);
  ext = nullptr;
  g_blocks.clear();
  r_blocks.clear();
  files = SpillFiles{};
  HostFixture::TearDown();
}

// Call once per test, after SetUp(), since the block lists are appended to. A failed ASSERT
// returns from load() alone, so the test goes on with a partly filled state unless it checks for
// the failure.
void EquationFixture::load(const DesignData& data, const CovParameterLayout& lay, const std::vector<double>& p) {
  // The state keeps pointers into these member copies, so they must not be resized or replaced
  // while it is in use.
  layout = lay;
  params = p;
  ProcState& s = *state;
  s.work.p = data.p;
  s.work.q = data.q;
  s.work.pq = data.p + data.q;
  s.work.order_c = s.work.pq;
  s.options.singres = kSingres;
  s.work.residual_scale = 1;
  s.results.variances_positive = 1;
  s.work.cov_layout = &layout;
  s.work.covparm_work = params.data();
  s.work.param_count = layout.total;
  s.work.residual_param_index = layout.residual_index;
  s.work.optimized_param_count = layout.total - 1;
  s.results.obs_used = static_cast<std::int64_t>(data.records.size());
  s.work.usable_count = s.work.rank_r = static_cast<std::int32_t>(data.records.size());
  s.work.spill_records = static_cast<std::int64_t>(data.records.size());
  s.results.rank_x = data.p;

  ASSERT_EQ(open_spill_file(&files.usable_file, kSpillKindUsable), 0);
  s.work.spill_files = &files;
  double wyy = 0.0;
  for (const DesignRecord& r : data.records) {
    std::vector<std::int32_t> idx = r.columns;
    std::vector<double> val = r.values;
    const auto fixed = static_cast<std::int32_t>(std::count_if(idx.begin(), idx.end(), [&](int c) { return c < data.p; }));
    // The fixed-column count and level follow the column numbers, and y and w follow the values,
    // but `entries` counts the columns alone. Columns {0, 2, 5} with p = 3 are written as {0, 2,
    // 5, 2, -1} and entries 3.
    idx.push_back(fixed);
    idx.push_back(r.level);
    val.push_back(r.y);
    val.push_back(r.w);
    const auto entries = static_cast<std::int32_t>(r.columns.size());
    s.work.max_row_length = std::max(s.work.max_row_length, entries);
    ASSERT_EQ(write_spill_record(files.usable_file, 0, entries, idx.data(), val.data()), 0);
    wyy += r.w * r.y * r.y;
  }
  // This is y'Wy: y = 2 with w = 1 and y = 3 with w = 0.5 give 4 + 4.5 = 8.5.
  s.results.fit_sums.y_rinv_y = wyy;

  rhs.assign(s.work.pq, 0.0);
  rhs_rounding.assign(s.work.pq, 0.0);
  solution.assign(s.work.pq, 0.0);
  diagonal.assign(s.work.pq, 0.0);
  s.work.rhs = rhs.data();
  s.work.rhs_rounding = rhs_rounding.data();
  s.results.solution = solution.data();
  s.results.c_inverse_diagonal = diagonal.data();
  qor::abi::MatrixObject *c = nullptr, *xx = nullptr, *zz = nullptr;
  ASSERT_EQ(ctx->factory->mx_create_sparse(ctx, &c, s.work.pq), 0);
  ASSERT_EQ(ctx->factory->mx_create_sparse(ctx, &xx, s.work.p), 0);
  ASSERT_EQ(ctx->factory->mx_create_sparse(ctx, &zz, s.work.q), 0);
  s.work.mme_matrix = c;
  s.work.xx_matrix = xx;
  s.work.zz_matrix = zz;

  // Blocks lie in one flat list, term by term and group by group: after a first term of three
  // groups, the second term's first block is at index 3.
  for (const CovTermLayout& term : layout.terms) {
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      qor::abi::MatrixObject* b = nullptr;
      if (term.storage == GBlockStorage::diagonal) {
        ASSERT_EQ(ctx->factory->mx_create_diagonal_block(ctx, &b, term.block_order), 0);
      } else {
        ASSERT_EQ(ctx->factory->mx_create_dense_block(ctx, &b, term.block_order), 0);
      }
      g_blocks.push_back(b);
    }
  }
  // Taken only after the last push_back, which may move the array.
  s.work.g_block_objects = g_blocks.data();
  if (layout.has_repeated) {
    for (std::int32_t g = 0; g < layout.repeated.group_count; ++g) {
      qor::abi::MatrixObject* b = nullptr;
      ASSERT_EQ(ctx->factory->mx_create_dense_block(ctx, &b, layout.repeated.block_order), 0);
      r_blocks.push_back(b);
    }
    s.work.r_block_objects = r_blocks.data();
  }
}

// Each stored entry is written to both (i, j) and (j, i), so one stored triangle is enough. Values
// are assigned, not added, so the diagonal is not doubled.
Dense EquationFixture::c_matrix() const {
  const auto* c = state->work.mme_matrix;
  Dense out(c->order, c->order);
  for (int i = 0; i < c->order; ++i) {
    for (int k = c->row_starts[i]; k < c->row_starts[i + 1]; ++k) {
      const int j = static_cast<int>(c->column_indexes[k]);
      out(i, j) = c->values[k];
      out(j, i) = c->values[k];
    }
  }
  return out;
}
