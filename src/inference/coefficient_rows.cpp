// Builds the L rows of ESTIMATE and CONTRAST statements over one design (see
// coefficient_rows.h): each row takes its terms in turn, puts their coefficients on their
// effects' columns and then, for the fixed part, fills in every effect that contains a given
// effect and got no coefficients of its own, from the most specific given effect it contains.
#include "inference/coefficient_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "design/design_builder.h"
#include "design/design_description.h"
#include "design/design_row.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/effect_relations.h"
#include "design/list_relations.h"
#include "qor/abi/missing_value.h"
#include "state/levelization_context.h"
#include "host/message_names.h"

namespace {

// Turns the coefficient lists of a request into dense rows, one value per design column.
// resolve_effect_terms must run first: it stores the effect index of each term, which
// build_estimate_contrast_rows checks before it forms a row. Given coefficients are written
// straight to their columns, or computed through the levelization context when a single number
// stands for a point. The fill-in then reads them back from the same row, so it has to follow the
// last term of that row. A RowWork carries the state between these steps.
constexpr int kIntSize = sizeof(std::int32_t);

bool has_pieces(const ModelEffect& e) { return e.piece_count > 0; }

// Null when the design has no piece table; callers test for it.
const ConstructedEffect* piece(const DesignDescription& d, const ModelEffect& e, std::int32_t i) {
  return d.pieces != nullptr ? &d.pieces[e.pieces[i]] : nullptr;
}

// CLASS variables of an effect, with the CLASS members of its pieces when it has pieces.
const std::int32_t* class_list(const ModelEffect& e, std::int32_t* count) {
  // Without the combined list the effect falls back to its own CLASS variables, and the CLASS
  // members of its pieces take no part in comparisons.
  if (has_pieces(e) && e.all_class_list != nullptr) {
    *count = e.all_class_count;
    return e.all_class_list;
  }
  *count = e.class_count;
  return e.classes;
}

// The per-column level row of column c: each piece's column, then the CLASS levels.
const std::int32_t* column_row(const ModelEffect& e, std::int32_t c) {
  // The two tables differ in row width: column_levels rows start with the piece columns, while
  // combination_table rows are class_count wide and hold no piece columns.
  if (e.column_levels != nullptr) return e.column_levels + static_cast<std::int64_t>(c) * e.column_row_width;
  if (e.combination_table != nullptr) return e.combination_table + static_cast<std::int64_t>(c) * e.class_count;
  return nullptr;
}

// Column t of T matches column j of S on the CLASS variables and pieces they share. False when
// they share neither (nothing to match on).
bool columns_agree(const ModelEffect& s, std::int32_t j, const ModelEffect& t, std::int32_t c) {
  if (!match_column_levels(&s, j, &t, c)) return false;
  if (!has_pieces(s) || !has_pieces(t)) return true;
  const std::int32_t* rs = column_row(s, j);
  const std::int32_t* rt = column_row(t, c);
  // Piece columns can be compared only when both effects have column_levels; otherwise the CLASS
  // match decides alone.
  if (rs == nullptr || rt == nullptr || s.column_levels == nullptr || t.column_levels == nullptr) return true;
  for (std::int32_t i = 0; i < s.piece_count; ++i) {
    const int k = find_element(t.pieces, t.piece_count, &s.pieces[i], kIntSize);
    // An index equal to piece_count means the piece is not in T, so it sets no condition on the
    // match.
    if (k < t.piece_count && rs[i] != rt[k]) return false;
  }
  return true;
}

// Whether S and T have a CLASS variable or a piece in common.
bool share_something(const ModelEffect& s, const ModelEffect& t) {
  std::int32_t ns = 0, nt = 0;
  const std::int32_t* cs = class_list(s, &ns);
  const std::int32_t* ct = class_list(t, &nt);
  if (pair_equal_elements(cs, ns, nullptr, ct, nt, nullptr, kIntSize) > 0) return true;
  return pair_equal_elements(s.pieces, s.piece_count, nullptr, t.pieces, t.piece_count, nullptr, kIntSize) > 0;
}

// True for an effect without pieces. The loop does not stop at the first other kind, because
// continuous_members must reflect every piece.
bool pieces_all_collections(const DesignDescription& d, const ModelEffect& t, bool* continuous_members) {
  bool all = true;
  *continuous_members = false;
  for (std::int32_t i = 0; i < t.piece_count; ++i) {
    const ConstructedEffect* q = piece(d, t, i);
    if (q == nullptr) continue;
    if (q->kind != kCollection) all = false;
    if (q->continuous_count > 0) *continuous_members = true;
  }
  return all;
}

// One row's walk: which effects got coefficients, and whether a fill-in found nothing.
struct RowWork {
  // `row` points at the current row and `given` has one flag per design effect, reset for each row
  // that takes terms. `incomplete` is kept across rows, so the whole request gives at most one
  // message.
  const LRowRequest& request;
  const DesignDescription& design;
  double* row;
  std::vector<std::uint8_t> given;
  bool incomplete = false;
};

// The shares add up to `value`: 1 over 4 columns adds 0.25 to each. They are added, not assigned,
// because several sources may contribute to one effect.
void spread_evenly(RowWork& w, const ModelEffect& t, double value) {
  if (t.column_count <= 0) return;
  const double share = value / t.column_count;
  for (std::int32_t c = 0; c < t.column_count; ++c) w.row[t.first_column + c] += share;
}

// Adds S's coefficients (already in the row) onto T's columns.
void spread_source(RowWork& w, const ModelEffect& s, const ModelEffect& t) {
  const double* sv = w.row + s.first_column;
  const bool s_plain = s.class_count == 0 && !has_pieces(s);
  if (!has_pieces(s) && !has_pieces(t)) {
    // A single column without CLASS levels, such as an intercept, has nothing to match on, so its
    // coefficient is spread over all of T.
    if (s.class_count == 0 && s.column_count == 1) {
      spread_evenly(w, t, sv[0]);
      return;
    }
  } else if (s_plain) {
    // S has no pieces here, so T must have some. An even spread needs either no continuous
    // variable on any side, or the same continuous variables in both effects and collections
    // without continuous members in T. Failing that, collections are flagged as incomplete and
    // other kinds of piece get nothing.
    bool continuous_members = false;
    const bool collections = pieces_all_collections(w.design, t, &continuous_members);
    const bool no_continuous = s.continuous_count == 0 && t.continuous_count == 0 && !continuous_members;
    const bool same_continuous = set_relation(s.continuous, s.continuous_count, t.continuous, t.continuous_count,
                                              kIntSize) == kRelationSame;
    if (no_continuous || (same_continuous && collections && !continuous_members)) {
      spread_evenly(w, t, sv[0]);
    } else if (collections) {
      w.incomplete = true;
    }
    return;
  } else if (!share_something(s, t)) {
    w.incomplete = true;
    return;
  }
  std::vector<std::int32_t> matches;
  for (std::int32_t j = 0; j < s.column_count; ++j) {
    const double value = sv[j];
    if (value == 0.0) continue;
    matches.clear();
    for (std::int32_t c = 0; c < t.column_count; ++c)
      if (columns_agree(s, j, t, c)) matches.push_back(t.first_column + c);
    if (matches.empty()) continue;
    // Each coefficient is divided among its matching columns. With A given as 1, -1 and B at 3
    // levels, the A*B columns of the first A level get 1/3 each and those of the second get -1/3.
    const double share = value / static_cast<double>(matches.size());
    if (share == 0.0) continue;
    for (std::int32_t column : matches) w.row[column] += share;
  }
}

// Fills in the effects that contain the row's given effects (fixed part only).
void fill_in_row(RowWork& w, const std::vector<std::int32_t>& terms) {
  // Sources are taken in the order the terms were given, and their shares accumulate: with A and B
  // both given, A*B receives a share from each.
  const DesignDescription& d = w.design;
  for (std::int32_t source : terms) {
    const ModelEffect& s = d.effects[source];
    std::int32_t s_classes = 0;
    class_list(s, &s_classes);
    for (std::int32_t ti = 0; ti < d.effect_count; ++ti) {
      const ModelEffect& t = d.effects[ti];
      if (w.given[ti] || effect_relation(&s, &t) != kRelationWithin) continue;
      // A source with neither CLASS nor continuous variables, such as an intercept, must not put
      // weight on the slope columns of a continuous effect.
      if (s_classes == 0 && s.continuous_count == 0 && t.continuous_count > 0) continue;
      // A containing effect is filled from the most specific given effect it contains.
      bool more_specific = false;
      std::int32_t nt = 0;
      const std::int32_t* t_list = class_list(t, &nt);
      for (std::int32_t other : terms) {
        const ModelEffect& p = d.effects[other];
        if (effect_relation(&s, &p) != kRelationWithin) continue;
        std::int32_t np = 0;
        const std::int32_t* p_list = class_list(p, &np);
        // With A and A*B given, A*B*C shares two CLASS variables with A*B, more than A's one, so A
        // leaves it to A*B. A given A*D would not stop A from filling A*B, since they share only
        // A.
        if (pair_equal_elements(t_list, nt, nullptr, p_list, np, nullptr, kIntSize) > s_classes) {
          more_specific = true;
          break;
        }
      }
      if (more_specific) continue;
      spread_source(w, s, t);
      if (s.piece_count == 1) {
        const ConstructedEffect* q = piece(d, s, 0);
        // A spline or polynomial source claims T for itself: marking it as given keeps later terms
        // of the row from adding to it.
        if (q != nullptr && (q->kind == kSpline || q->kind == kPolynomial)) w.given[ti] = 1;
      }
    }
  }
}

// A one-variable constructed effect (one piece with one continuous member and no CLASS
// member, or a split copy) named with one number: the number is the variable's value.
bool is_point_effect(const DesignDescription& d, const ModelEffect& e) {
  if (e.piece_count != 1) return false;
  const ConstructedEffect* q = piece(d, e, 0);
  if (q == nullptr || q->class_count != 0) return false;
  // A split copy qualifies without a continuous member of its own, provided the effect still takes
  // exactly one value.
  return (q->continuous_count == 1 || e.split_copy) && count_point_values(&e) == 1;
}

// Places the numbers given for an effect with constructed pieces. False when the effect
// cannot be evaluated.
bool value_coefficients(const LRowRequest& r, const DesignDescription& d, std::int32_t e, const double* v,
                        std::int32_t k, double* row) {
  const ModelEffect& effect = d.effects[e];
  if (is_point_effect(d, effect)) {
    if (k == 1) {
      LevelizationContext* c = r.levels;
      if (c == nullptr || c->row_continuous == nullptr) return false;
      // The context is reused, so every continuous value is set to missing and every level to -1
      // before the one known value goes in; otherwise values of an earlier row could enter the
      // design row.
      for (std::int32_t i = 0; i < d.continuous_count; ++i) c->row_continuous[i] = missing_value();
      for (std::int32_t i = 0; c->row_levels != nullptr && i < d.class_count; ++i) c->row_levels[i] = -1;
      const ConstructedEffect* q = piece(d, effect, 0);
      if (q != nullptr && q->continuous_count > 0) c->row_continuous[q->continuous[0]] = v[0];
      if (effect.split_copy) {
        compute_split_effect_rows(c, e, 0, row);
      } else {
        compute_effect_design_row(c, e, row);
      }
      return true;
    }
    // Any other number of values for a point effect is announced, then treated as plain column
    // coefficients below.
    if (!r.quiet) host_issue_message(kEffectCatalog, msg::kConstructedPointCoefficients, effect_message_name(&effect));
  }
  // The list runs on from the effect's columns into those of its split copies, and surplus numbers
  // are dropped.
  const std::int32_t n = std::min(k, count_split_effect_columns(&d, e));
  for (std::int32_t j = 0; j < n; ++j) row[effect.first_column + j] = v[j];
  return true;
}

}  // namespace

const char* effect_message_name(const ModelEffect* effect) {
  // The result is never null, and unless empty it points into the effect's own storage.
  if (effect->parsed_name != nullptr) return effect->parsed_name;
  return effect->name != nullptr ? effect->name : "";
}

std::int32_t count_split_effect_columns(const DesignDescription* design, std::int32_t e) {
  std::int32_t columns = design->effects[e].column_count;
  // Split copies directly follow their effect, so the first effect that is not a copy ends the
  // run: 5 columns with two copies of 3 give 11.
  for (std::int32_t i = e + 1; i < design->effect_count && design->effects[i].split_copy; ++i)
    columns += design->effects[i].column_count;
  return columns;
}

std::int32_t count_point_values(const ModelEffect* effect) {
  // Counts the numbers that fix one point of the effect. One CLASS variable plus a collection of 2
  // CLASS and 1 continuous members gives 4; a lag piece with one within variable gives 3.
  std::int32_t n = effect->class_count + effect->continuous_count;
  const DesignDescription* d = effect->design;
  for (std::int32_t i = 0; d != nullptr && d->pieces != nullptr && i < effect->piece_count; ++i) {
    const ConstructedEffect& q = d->pieces[effect->pieces[i]];
    switch (q.kind) {
      case kMultimember:
        n += q.class_count;
        break;
      case kCollection:
        n += q.class_count + q.continuous_count;
        break;
      case kSpline:
        n += q.continuous_count;
        break;
      case kPolynomial:
        n += q.continuous_count;
        break;
      case kLag:
        n += (q.lag != nullptr ? q.lag->within_count : 0) + 2;
        break;
      default:
        break;
    }
  }
  return n;
}

void resolve_effect_terms(LRowRequest* request, ParsedEffect* const* terms, std::int32_t count) {
  // Every index starts at -1, so a missing design or an effect that is not found makes the later
  // build return false.
  request->effect_indexes.assign(static_cast<std::size_t>(std::max(count, 0)), -1);
  if (request->design == nullptr) return;
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t first = -1, run = 0;
    find_effect(terms[i], request->design, nullptr, &first, &run);
    request->effect_indexes[i] = first;
  }
}

bool build_estimate_contrast_rows(const LRowRequest& request, std::vector<double>* out) {
  out->clear();
  const DesignDescription* design = request.design;
  if (design == nullptr) return false;
  // All terms are checked before any storage is filled, so an unresolved effect or one without
  // columns fails the request with `out` empty.
  for (std::int32_t i = 0; i < request.term_count; ++i) {
    const std::int32_t e = i < static_cast<std::int32_t>(request.effect_indexes.size()) ? request.effect_indexes[i] : -1;
    if (e < 0 || e >= design->effect_count || design->effects[e].column_count <= 0) return false;
  }
  const std::int64_t p = design->column_total;
  out->assign(static_cast<std::size_t>(std::max(request.rows, 0) * p), 0.0);
  if (request.term_count == 0) return true;

  RowWork w{request, *design, nullptr, std::vector<std::uint8_t>(static_cast<std::size_t>(design->effect_count), 0)};
  std::int32_t term = 0;
  std::int32_t previous_end = 0;
  std::vector<std::int32_t> row_terms;
  for (std::int32_t r = 0; r < request.rows && term < request.term_count; ++r) {
    // row_ends holds running totals of terms; when it is null the first row takes every term.
    const std::int32_t end = std::min(request.row_ends != nullptr ? request.row_ends[r] : request.term_count,
                                      request.term_count);
    // Ends of 2 and 5 give the first row terms 0 and 1 and the second row terms 2 to 4. A row
    // whose end does not pass the highest end so far stays all zero.
    const std::int32_t taken = end - previous_end;
    previous_end = std::max(previous_end, end);
    if (taken <= 0) continue;
    w.row = out->data() + r * p;
    std::fill(w.given.begin(), w.given.end(), 0);
    row_terms.clear();
    for (std::int32_t s = 0; s < taken; ++s, ++term) {
      const std::int32_t e = request.effect_indexes[term];
      const ModelEffect& effect = design->effects[e];
      // coefficient_ends also holds running totals: with ends 3 and 5, term 1 has two values
      // starting at offset 3.
      const std::int32_t first_value = term > 0 ? request.coefficient_ends[term - 1] : 0;
      const std::int32_t k = std::max(request.coefficient_ends[term] - first_value, 0);
      const double* v = request.coefficients + first_value;
      const std::int32_t m = has_pieces(effect) ? count_split_effect_columns(design, e) : effect.column_count;
      // The caller's flag is set even in quiet mode, which suppresses only the message.
      if (m < k && request.long_list != nullptr) *request.long_list = true;
      if (m < k && !request.quiet)
        host_issue_message(kVariableCatalog, msg::kLongCoefficientList, effect_message_name(&effect), k, m);
      w.given[e] = 1;
      // Split copies count as given along with their effect, so the fill-in leaves their columns
      // alone.
      for (std::int32_t i = e + 1; has_pieces(effect) && i < design->effect_count && design->effects[i].split_copy; ++i)
        w.given[i] = 1;
      if (!has_pieces(effect)) {
        for (std::int32_t j = 0; j < std::min(k, m); ++j) w.row[effect.first_column + j] = v[j];
      } else if (!value_coefficients(request, *design, e, v, k, w.row)) {
        // One effect that cannot be evaluated discards the rows already built too.
        out->clear();
        return false;
      }
      // An effect named twice in a row is listed once, or its coefficients would be spread twice.
      if (std::find(row_terms.begin(), row_terms.end(), e) == row_terms.end()) row_terms.push_back(e);
    }
    if (request.fill_in) fill_in_row(w, row_terms);
  }
  if (w.incomplete && !request.quiet) host_issue_message(kLevelValueCatalog, msg::kContainingEffectsNotFilled);
  return true;
}
