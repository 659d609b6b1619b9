// Builds LS-means coefficient rows (see lsmeans_coefficients.h). For each level of the
// LS-means effect, every effect's columns that agree with the level are set to 1, averaged
// run by run (a run is a set of columns sharing the nested variables' levels) and scaled by
// the effect's average over the data divided by the number of runs that received weight.
// Effects with constructed pieces take their column means in place of the average.
#include "inference/lsmeans_coefficients.h"

#include <algorithm>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/coefficient_rows.h"
#include "inference/effect_relations.h"
#include "design/list_relations.h"
#include "host/message_names.h"

namespace {

const ConstructedEffect* piece_of(const DesignDescription& d, const ModelEffect& e, std::int32_t i) {
  return d.pieces != nullptr ? &d.pieces[e.pieces[i]] : nullptr;
}

bool known_kind(std::int32_t kind) { return kind >= kMultimember && kind <= kLag; }

// Refuses models whose constructed effects LS-means cannot handle (first failure only).
bool check_model_pieces(const DesignDescription& d) {
  for (std::int32_t e = 0; e < d.effect_count; ++e) {
    const ModelEffect& effect = d.effects[e];
    if (effect.piece_count == 0) continue;
    const bool own_variables = effect.class_count > 0 || effect.continuous_count > 0;
    if (effect.piece_count > 1) {
      for (std::int32_t i = 0; i < effect.piece_count; ++i) {
        const ConstructedEffect* q = piece_of(d, effect, i);
        if (q != nullptr && q->kind != kSpline && q->kind != kPolynomial) {
          host_issue_message(kConstructedCatalog, msg::kMixedPieceKinds);
          return false;
        }
      }
      continue;
    }
    const ConstructedEffect* q = piece_of(d, effect, 0);
    if (q == nullptr) continue;
    if (q->kind == kMultimember && q->noeffect && own_variables) {
      host_issue_message(kConstructedCatalog, msg::kNoeffectWithVariables);
      return false;
    }
    if (q->kind == kLag && own_variables) {
      host_issue_message(kConstructedCatalog, msg::kLagWithVariables);
      return false;
    }
    if (!known_kind(q->kind)) {
      host_issue_message(kEffectCatalog, msg::kUnknownPieceKind);
      return false;
    }
  }
  return true;
}

// Runs are not normalised for an effect with a SPLINE piece or a whole-polynomial piece.
bool keeps_run_values(const DesignDescription& d, const ModelEffect& e) {
  for (std::int32_t i = 0; i < e.piece_count; ++i) {
    const ConstructedEffect* q = piece_of(d, e, i);
    if (q == nullptr) continue;
    if (q->kind == kSpline) return true;
    if (q->kind == kPolynomial && !q->polynomial_term) return true;
  }
  return false;
}

// Nested levels of column c, and how many there are; null when the effect has none.
const std::int32_t* nested_levels(const ModelEffect& e, std::int32_t c) {
  if (e.nested_count == 0) return nullptr;
  if (e.piece_count > 0 && e.column_levels != nullptr)
    return e.column_levels + static_cast<std::int64_t>(c) * e.column_row_width + e.piece_count + e.crossed_count;
  if (e.combination_table != nullptr)
    return e.combination_table + static_cast<std::int64_t>(c) * e.class_count + e.crossed_count;
  return nullptr;
}

// The LAG weights: an effect with a LAG piece that is the LS-means effect or contains it has
// its average divided by (m - 1) / m, m the levels of the PERIOD variable. False (message)
// for a single period, where that factor is 0.
bool apply_lag_weights(const DesignDescription& d, std::int32_t k, std::vector<double>* weights) {
  for (std::int32_t j = 0; j < d.effect_count; ++j) {
    const ModelEffect& effect = d.effects[j];
    for (std::int32_t i = 0; i < effect.piece_count; ++i) {
      const ConstructedEffect* q = piece_of(d, effect, i);
      if (q == nullptr || q->kind != kLag || q->lag == nullptr) continue;
      const int relation = effect_relation(&effect, &d.effects[k]);
      if (relation != kRelationSame && relation != kRelationContains) continue;
      const std::int32_t m = d.classes[q->lag->period].level_count;
      if (m <= 1) {
        host_issue_message(kConstructedCatalog, msg::kLsmeansSinglePeriod, effect_message_name(&d.effects[k]));
        return false;
      }
      (*weights)[j] /= static_cast<double>(m - 1) / m;
    }
  }
  return true;
}

// An effect whose pieces hold a whole basis (a SPLINE, an unseparated POLYNOMIAL): each block
// of columns that share their piece columns is a copy of the effect's CLASS part, averaged run
// by run as a CLASS effect is; every block then takes its column mean (the mean over the data
// of its piece columns' product), divided by the number of runs of a block that got weight.
// So a level's row holds the mean prediction over the data at that level.
void weight_basis_blocks(const DesignDescription& d, const ModelEffect& effect, double* s) {
  const std::int32_t block = std::max(effect.class_columns, 1);
  std::int32_t runs = 0;
  for (std::int32_t first = 0; first < effect.column_count; first += block) {
    const std::int32_t last = std::min(first + block, effect.column_count);
    std::int32_t counted = 0;
    for (std::int32_t start = first; start < last;) {
      const std::int32_t end = std::clamp(find_lsmeans_column_run_end(d, effect, start), start + 1, last);
      double x = 0.0;
      for (std::int32_t t = start; t < end; ++t) x += s[t];
      if (x != 0.0) {
        ++counted;
        for (std::int32_t t = start; t < end; ++t) s[t] /= x;
      }
      start = end;
    }
    runs = std::max(runs, counted);
  }
  const double r = std::max(runs, 1);
  for (std::int32_t t = 0; t < effect.column_count; ++t) s[t] *= effect.column_means[t] / r;
}

}  // namespace

int match_lsmeans_columns(const ModelEffect& e1, std::int32_t c1, const ModelEffect& e2, std::int32_t c2) {
  return match_column_levels(&e1, c1, &e2, c2);
}

std::int32_t find_lsmeans_column_run_end(const DesignDescription& design, const ModelEffect& effect,
                                         std::int32_t start) {
  const std::int32_t columns = effect.column_count;
  if (effect.piece_count > 0) {
    const ConstructedEffect* q = piece_of(design, effect, 0);
    if (q != nullptr && q->kind == kCollection) {
      // The piece's columns: its continuous members, then each CLASS member's levels, each
      // times the effect's CLASS-part columns.
      const std::int32_t e = std::max(effect.class_columns, 1);
      if (start < q->continuous_count * e) return start + e;
      std::int32_t end = q->continuous_count * e;
      for (std::int32_t t = 0; t < q->class_count; ++t) {
        end += e * design.classes[q->classes[t]].level_count;
        if (start < end) return std::min(end, columns);
      }
      return columns;
    }
  }
  const std::int32_t* first = nested_levels(effect, start);
  if (first == nullptr) return columns;
  std::int32_t end = start + 1;
  for (; end < columns; ++end) {
    const std::int32_t* next = nested_levels(effect, end);
    if (!std::equal(first, first + effect.nested_count, next)) break;
  }
  return end;
}

std::int32_t build_balanced_lsmeans_rows(const DesignDescription& d, std::int32_t k, bool noint,
                                         const double* averages, std::vector<double>* out) {
  const std::int64_t p = d.column_total;
  const ModelEffect& target = d.effects[k];
  const std::int32_t rows = target.column_count;
  out->assign(static_cast<std::size_t>(rows * p), 0.0);
  const bool weighted_by_columns = d.piece_count > 0;
  std::vector<std::uint8_t> keep(static_cast<std::size_t>(d.effect_count), 0);
  for (std::int32_t j = 0; j < d.effect_count; ++j) keep[j] = keeps_run_values(d, d.effects[j]) ? 1 : 0;

  for (std::int32_t i = 0; i < rows; ++i) {
    double* row = out->data() + i * p;
    std::int32_t first_effect = 0;
    if (!noint && d.effect_count > 0) {
      row[d.effects[0].first_column] = 1.0;
      first_effect = 1;
    }
    for (std::int32_t j = first_effect; j < d.effect_count; ++j) {
      const ModelEffect& effect = d.effects[j];
      double* s = row + effect.first_column;
      for (std::int32_t t = 0; t < effect.column_count; ++t)
        if (match_lsmeans_columns(target, i, effect, t) == 1) s[t] = 1.0;
      if (keep[j] && weighted_by_columns && effect.column_means != nullptr) {
        weight_basis_blocks(d, effect, s);
        continue;
      }
      std::int32_t counted = 0;
      for (std::int32_t start = 0; start < effect.column_count;) {
        const std::int32_t end = std::max(find_lsmeans_column_run_end(d, effect, start), start + 1);
        double x = 0.0;
        for (std::int32_t t = start; t < end; ++t) x += s[t];
        if (x != 0.0) {
          ++counted;
          if (!keep[j])
            for (std::int32_t t = start; t < end; ++t) s[t] /= x;
        }
        start = end;
      }
      const double runs = std::max(counted, 1);
      if (weighted_by_columns && effect.column_means != nullptr) {
        for (std::int32_t t = 0; t < effect.column_count; ++t) s[t] *= effect.column_means[t] / runs;
      } else {
        const double w = averages != nullptr ? averages[j] : 1.0;
        for (std::int32_t t = 0; t < effect.column_count; ++t) s[t] *= w / runs;
      }
    }
  }
  return rows;
}

bool lsmeans_coefficients(const DesignDescription& d, std::int32_t k, bool noint, const double* averages,
                          std::vector<double>* out) {
  out->clear();
  if (!check_model_pieces(d)) return false;
  if (check_lsmeans_effect(&d, k) != 0 && (k < 0 || k >= d.effect_count || d.effects[k].piece_count > 0)) {
    const char* name = k >= 0 && k < d.effect_count ? effect_message_name(&d.effects[k]) : "";
    host_issue_message(kConstructedCatalog, msg::kNoLsmeansForEffect, name);
    return false;
  }
  std::vector<double> weights(static_cast<std::size_t>(d.effect_count), 1.0);
  if (averages != nullptr) weights.assign(averages, averages + d.effect_count);
  if (d.piece_count > 0 && !apply_lag_weights(d, k, &weights)) return false;
  build_balanced_lsmeans_rows(d, k, noint, weights.data(), out);
  return true;
}
