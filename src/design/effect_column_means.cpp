// Column means of the effects with SPLINE, POLYNOMIAL or COLLECTION pieces (see
// effect_column_means.h). A design column of an effect is (piece columns, CLASS combination)
// with the CLASS combination varying fastest, so the columns that share their piece columns
// form consecutive blocks of the effect's CLASS-part column count.
#include "design/effect_column_means.h"

#include <algorithm>

#include "host/host_memory.h"

namespace {

struct PieceKinds {
  bool basis = false;       // a SPLINE or POLYNOMIAL piece
  bool collection = false;  // a COLLECTION piece with numeric members
};

PieceKinds classify_pieces(const DesignDescription& d, const ModelEffect& e) {
  PieceKinds kinds;
  for (std::int32_t i = 0; i < e.piece_count; ++i) {
    const ConstructedEffect& q = d.pieces[e.pieces[i]];
    if (q.kind == kSpline || q.kind == kPolynomial) kinds.basis = true;
    if (q.kind == kCollection && q.continuous_count > 0) kinds.collection = true;
  }
  return kinds;
}

double sum_of(const double* sums, std::int64_t first, std::int64_t count) {
  double s = 0.0;
  for (std::int64_t c = first; c < first + count; ++c) s += sums[c];
  return s;
}

// Each block of CLASS-part columns (one set of piece columns) at a x the sum of its column sums.
void fill_basis_means(const ModelEffect& e, const double* sums, double a, double* means) {
  const std::int32_t block = std::max(e.class_columns, 1);
  for (std::int32_t first = 0; first < e.column_count; first += block) {
    const std::int32_t count = std::min(block, e.column_count - first);
    const double m = a * sum_of(sums, static_cast<std::int64_t>(e.first_column) + first, count);
    std::fill(means + first, means + first + count, m);
  }
}

// The members' blocks of a COLLECTION piece: its numeric members, then its CLASS members.
void fill_collection_means(const DesignDescription& d, const ModelEffect& e, const double* sums, double a,
                           double* means) {
  const ConstructedEffect& q = d.pieces[e.pieces[0]];
  const double members = static_cast<double>(q.continuous_count + q.class_count);
  const std::int64_t base = e.first_column;
  if (e.class_count == 0) {
    for (std::int32_t k = 0; k < e.column_count; ++k)
      means[k] = k < q.continuous_count ? a * members * sums[base + k] : members;
    return;
  }
  const std::int32_t block = std::max(e.class_columns, 1);
  std::int32_t first = 0;
  auto fill_block = [&](std::int64_t width) {
    const std::int32_t count = static_cast<std::int32_t>(std::min<std::int64_t>(width, e.column_count - first));
    if (count <= 0) return;
    const double m = a * members * sum_of(sums, base + first, count);
    std::fill(means + first, means + first + count, m);
    first += count;
  };
  for (std::int32_t m = 0; m < q.continuous_count; ++m) fill_block(block);
  for (std::int32_t m = 0; m < q.class_count; ++m)
    fill_block(static_cast<std::int64_t>(block) * d.classes[q.classes[m]].level_count);
}

}  // namespace

void compute_effect_column_means(DesignDescription* design, HostAllocator* allocator, const double* sums,
                                 double scale, double* totals) {
  DesignDescription& d = *design;
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    ModelEffect& effect = d.effects[e];
    totals[e] = scale * sum_of(sums, effect.first_column, effect.column_count);
    if (effect.piece_count == 0 || d.pieces == nullptr) continue;
    const PieceKinds kinds = classify_pieces(d, effect);
    const bool collection = !kinds.basis && kinds.collection && effect.piece_count == 1;
    if (!kinds.basis && !collection) continue;
    if (effect.column_means != nullptr) host_free(allocator, effect.column_means, -1, 4);
    effect.column_means = nullptr;
    if (effect.column_count <= 0) continue;
    auto* means = static_cast<double*>(
        pool_alloc(allocator, static_cast<std::int32_t>(sizeof(double) * effect.column_count), kAllocTaggedZeroedNeverNull));
    if (kinds.basis) {
      fill_basis_means(effect, sums, scale, means);
    } else {
      fill_collection_means(d, effect, sums, scale, means);
    }
    effect.column_means = means;
  }
}
