// Small designs built by hand for the inference tests: effects given by their CLASS and
// continuous variable positions and column counts, laid out in order, plus the dense
// cross products and estimability basis of a design matrix given row by row.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "design/design_description.h"
#include "inference/estimability.h"
#include "numeric/packed_kernels.h"

namespace inference_test {

// A host allocator over calloc and free, for routines that take one outside a host.
inline void* calloc_allocate(HostAllocator*, std::int64_t size, std::int64_t) {
  return std::calloc(1, static_cast<std::size_t>(size));
}
inline std::int64_t calloc_free(HostAllocator*, void* block, std::int64_t, std::int64_t) {
  std::free(block);
  return 0;
}
inline HostAllocator g_calloc{calloc_allocate, calloc_free};

struct EffectEntry {
  std::string name;
  std::vector<std::int32_t> classes;
  std::vector<std::int32_t> continuous;
  int columns;
  std::vector<std::int32_t> pieces = {};
};

// Owns the records a DesignDescription points into.
struct TestDesign {
  DesignDescription design{};
  std::deque<ModelEffect> effects_storage;
  std::vector<ModelEffect> effects;
  std::deque<std::vector<std::int32_t>> lists;
  std::deque<std::string> names;
  std::vector<ConstructedEffect> pieces;

  TestDesign(const std::vector<EffectEntry>& entries, bool noint = false,
             std::vector<ConstructedEffect> piece_table = {}) : pieces(std::move(piece_table)) {
    int column = 0;
    for (const auto& entry : entries) {
      ModelEffect e{};
      names.push_back(entry.name);
      e.name = names.back().data();
      e.first_column = column;
      e.column_count = entry.columns;
      column += entry.columns;
      e.class_count = static_cast<std::int32_t>(entry.classes.size());
      e.classes = keep(entry.classes);
      e.crossed_count = e.class_count;
      e.crossed = e.classes;
      e.continuous_count = static_cast<std::int32_t>(entry.continuous.size());
      e.continuous = keep(entry.continuous);
      e.piece_count = static_cast<std::int32_t>(entry.pieces.size());
      e.pieces = keep(entry.pieces);
      e.design = &design;
      effects.push_back(e);
    }
    design.column_total = column;
    design.flags = noint ? kDesignNoIntercept : 0;
    design.effect_count = static_cast<std::int32_t>(effects.size());
    design.effects = effects.data();
    design.piece_count = static_cast<std::int32_t>(pieces.size());
    design.pieces = pieces.empty() ? nullptr : pieces.data();
  }
  TestDesign(const TestDesign&) = delete;
  TestDesign& operator=(const TestDesign&) = delete;

  // Observed level combinations of effect i, one row per column in the effect's CLASS order;
  // its last `nested` CLASS variables are nested ones.
  void combinations(int i, const std::vector<std::vector<std::int32_t>>& rows, int nested = 0) {
    ModelEffect& e = effects[i];
    std::vector<std::int32_t> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    e.combination_table = keep(flat);
    e.combination_count = static_cast<std::int32_t>(rows.size());
    e.crossed_count = e.class_count - nested;
    e.nested_count = nested;
    e.nested = nested > 0 ? e.classes + e.crossed_count : nullptr;
    e.class_columns = e.column_count;
  }

  std::int32_t* keep(const std::vector<std::int32_t>& list) {
    lists.push_back(list);
    return lists.back().empty() ? nullptr : lists.back().data();
  }
  const ModelEffect* effect(int i) const { return &effects[i]; }
};

// Packed X'X of the rows of a dense design x (n x p).
inline std::vector<double> cross_products(const std::vector<std::vector<double>>& x, int p) {
  std::vector<double> g(static_cast<std::size_t>(p) * (p + 1) / 2, 0.0);
  for (const auto& row : x)
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) g[packed_index(i, j)] += row[i] * row[j];
  return g;
}

// The estimability basis of X'X with its storage.
struct OwnedBasis {
  std::vector<double> h;
  std::vector<std::int32_t> kept;
  std::string aliasing;
  EstimabilityBasis basis{};

  OwnedBasis(const std::vector<double>& xx, int p, DesignDescription* design) {
    std::vector<double> g = xx;
    h.assign(static_cast<std::size_t>(p) * p, 0.0);
    kept.assign(p, 0);
    aliasing.assign(p, 'x');
    std::vector<double> work(p), diagonal(p);
    sweep_estimability_basis(g.data(), p, 1.110223024625157e-12, aliasing.data(), h.data(), kept.data(),
                             work.data(), diagonal.data());
    basis = EstimabilityBasis{design, h.data(), kept.data(), 1e-8};
  }
  OwnedBasis(const OwnedBasis&) = delete;
};

}  // namespace inference_test
