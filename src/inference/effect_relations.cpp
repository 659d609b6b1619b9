// Containment of effects: the list rules for effects without constructed pieces, the
// structural rules for effects with them, and the numerical test that decides what the
// rules leave open (residual diagonals of the right effect's columns after sweeping the
// left effect's columns out of their cross products).
#include "inference/effect_relations.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "design/design_description.h"
#include "inference/containment_memo.h"
#include "design/list_relations.h"
#include "numeric/numeric_host.h"
#include "numeric/packed_kernels.h"

namespace {

// Serves as the absolute limit for a residual diagonal, and as both the relative factor and the
// floor of the pivot tolerance.
constexpr double kContainmentEpsilon = 1.110223024625157e-9;
constexpr int kIntSize = sizeof(std::int32_t);

int list_relation(const std::int32_t* x, int nx, const std::int32_t* y, int ny) {
  return set_relation(x, nx, y, ny, kIntSize);
}
int member_relation(const std::int32_t* x, int nx, const std::int32_t* y, int ny) {
  return distinct_set_relation(x, nx, y, ny, kIntSize);
}
int continuous_relation(const ModelEffect* a, const ModelEffect* b) {
  return list_relation(a->continuous, a->continuous_count, b->continuous, b->continuous_count);
}
int class_relation(const ModelEffect* a, const ModelEffect* b) {
  return member_relation(a->classes, a->class_count, b->classes, b->class_count);
}
bool within_or_equal(int relation) { return relation == kRelationSame || relation == kRelationWithin; }

const DesignDescription* design_of(const ModelEffect* effect) { return effect->design; }

// The effect stores indexes into the design's piece table, so two effects share a piece exactly
// when their indexes are equal. Null when the effect has no design or the design has no pieces.
const ConstructedEffect* piece_of(const ModelEffect* effect, int i) {
  const DesignDescription* design = design_of(effect);
  if (design == nullptr || design->pieces == nullptr) return nullptr;
  return &design->pieces[effect->pieces[i]];
}

bool is_class_collection(const ConstructedEffect* q) {
  return q->kind == kCollection && q->class_count > 0 && q->continuous_count == 0;
}

// Decides by the cross products: right within left, else left within right.
int relation_by_numbers(const ModelEffect* a, const ModelEffect* b, const ContainmentMemo* memo) {
  int r = test_containment_numerically(a, b, memo);
  if (r == 0 || r == 1) return r;
  int r2 = test_containment_numerically(b, a, memo);
  return r2 == 1 ? kRelationWithin : r2;
}

// Every piece of `larger` that is not a piece of `smaller` is a COLLECTION piece without
// continuous members.
bool extra_pieces_are_class_collections(const ModelEffect* larger, const ModelEffect* smaller) {
  for (int i = 0; i < larger->piece_count; ++i) {
    // find_element returns the list's length when nothing is found, so a smaller result means the
    // piece is shared and needs no check.
    if (find_element(smaller->pieces, smaller->piece_count, &larger->pieces[i], kIntSize) < smaller->piece_count)
      continue;
    const ConstructedEffect* q = piece_of(larger, i);
    if (q == nullptr || q->kind != kCollection || q->continuous_count != 0) return false;
  }
  return true;
}

// The lists decide only when the continuous variables agree and CLASS variables and pieces do not
// point in opposite directions. With equal pieces the CLASS relation is the whole answer. With a's
// pieces inside b's, the extra pieces must be collections without continuous members; any other
// combination goes to the cross products.
int relation_with_pieces_on_both(const ModelEffect* a, const ModelEffect* b) {
  const ContainmentMemo* memo = a->containment_memo;
  bool same_continuous = continuous_relation(a, b) == kRelationSame;
  int pieces = list_relation(a->pieces, a->piece_count, b->pieces, b->piece_count);
  int classes = class_relation(a, b);
  if (same_continuous && pieces == kRelationSame) return classes;
  if (same_continuous && within_or_equal(classes) && pieces == kRelationWithin)
    return extra_pieces_are_class_collections(b, a) ? kRelationWithin : relation_by_numbers(a, b, memo);
  bool b_classes_within = classes == kRelationSame || classes == kRelationContains;
  if (same_continuous && b_classes_within && pieces == kRelationContains)
    return extra_pieces_are_class_collections(a, b) ? kRelationContains : relation_by_numbers(a, b, memo);
  return relation_by_numbers(a, b, memo);
}

// What the structural rules say when W has pieces and O has none.
enum class Outcome { kContains, kUnrelated, kNumeric };

// Compares o with a w that has exactly one piece. o is taken by its content: with continuous
// variables, with neither kind of variable, or with CLASS variables only. What no rule settles is
// left to the numerical test.
Outcome single_piece_outcome(const ModelEffect* w, const ModelEffect* o, const ConstructedEffect* q) {
  const bool o_cont = o->continuous_count > 0, o_cls = o->class_count > 0;
  if (o_cont) {
    bool matches_piece = list_relation(o->continuous, o->continuous_count, q->continuous, q->continuous_count) ==
                         kRelationSame;
    bool matches_w = continuous_relation(o, w) == kRelationSame;
    // The continuous list of o has to equal that of the piece or that of w itself; if it equals
    // neither, no numerical test is made.
    if (!matches_piece && !matches_w) return Outcome::kUnrelated;
    if (!o_cls && w->continuous_count > 0 && matches_w && is_class_collection(q)) return Outcome::kContains;
    return Outcome::kNumeric;
  }
  if (!o_cls) {
    // o has no variables at all here, so the question is whether the columns of w can add up to a
    // constant. These kinds are accepted by rule; other pieces are tested by the numbers.
    bool spans_constant = is_class_collection(q) || (q->kind == kMultimember && q->class_count == 1) ||
                          q->kind == kLag;
    return spans_constant ? Outcome::kContains : Outcome::kNumeric;
  }
  // o has CLASS variables, but neither w nor its piece brings any, so w cannot reproduce its
  // levels.
  if (q->class_count == 0 && w->class_count == 0) return Outcome::kUnrelated;
  if (w->class_count > 0 && w->continuous_count == 0 && q->class_count > 0 && q->continuous_count == 0 &&
      class_relation(o, w) == kRelationSame)
    return Outcome::kContains;
  return Outcome::kNumeric;
}

// Member counts are summed over all pieces first, since the rules below depend on the totals and
// not on one piece. The result of piece_of is used unchecked, so the caller must have made sure
// that the design and its piece table exist.
Outcome several_pieces_outcome(const ModelEffect* w, const ModelEffect* o) {
  int class_members = 0, continuous_members = 0, collections = 0;
  for (int i = 0; i < w->piece_count; ++i) {
    const ConstructedEffect* q = piece_of(w, i);
    class_members += q->class_count;
    continuous_members += q->continuous_count;
    if (q->kind == kCollection) ++collections;
  }
  const bool o_cont = o->continuous_count > 0, o_cls = o->class_count > 0;
  if (class_members == 0 && !o_cont && o_cls && w->class_count == 0) return Outcome::kUnrelated;
  // Must follow the CLASS-only rule above, which also settles cases where the pieces have
  // continuous members. From here on the pieces are known to have none.
  if (continuous_members != 0) return Outcome::kNumeric;
  if (!o_cont && o_cls && w->continuous_count == 0 && w->class_count > 0 && class_relation(o, w) == kRelationSame)
    return Outcome::kContains;
  // Needs every piece to be a collection, equal continuous lists, and the CLASS variables of o
  // equal to or among those of w. An o without CLASS variables can qualify too.
  if (collections == w->piece_count && o_cont && w->continuous_count > 0 &&
      continuous_relation(o, w) == kRelationSame && within_or_equal(class_relation(o, w)))
    return Outcome::kContains;
  return Outcome::kNumeric;
}

int relation_with_pieces_on_one(const ModelEffect* a, const ModelEffect* b) {
  const bool w_is_a = a->piece_count > 0;
  const ModelEffect* w = w_is_a ? a : b;
  const ModelEffect* o = w_is_a ? b : a;
  const DesignDescription* design = design_of(w);
  // This check lets both outcome functions dereference the pieces they look up.
  if (design == nullptr || design->pieces == nullptr) return kRelationUnrelated;
  Outcome outcome = w->piece_count == 1 ? single_piece_outcome(w, o, piece_of(w, 0)) : several_pieces_outcome(w, o);
  if (outcome == Outcome::kUnrelated) return kRelationUnrelated;
  // The outcome is stated from the side of w, so it is turned round when w is the second argument.
  if (outcome == Outcome::kContains) return w_is_a ? kRelationContains : kRelationWithin;
  // Arguments stay in the caller's order, so this result needs no turning. The memo comes from w
  // because alloc_containment_memo gives one only to effects with pieces.
  return relation_by_numbers(a, b, w->containment_memo);
}

// Cross product of design columns i and j from the memo's packed X'X.
double cross_product(const ContainmentMemo* memo, int i, int j) {
  return memo->cross_products[packed_index(i, j)];
}

}  // namespace

int effect_relation(const ModelEffect* a, const ModelEffect* b) {
  if (a == b) return kRelationSame;
  const bool a_pieces = a->piece_count > 0, b_pieces = b->piece_count > 0;
  if (!a_pieces && !b_pieces) {
    // Without pieces, different continuous lists rule out containment whatever the CLASS variables
    // are.
    if (continuous_relation(a, b) != kRelationSame) return kRelationUnrelated;
    return class_relation(a, b);
  }
  if (a_pieces && b_pieces) return relation_with_pieces_on_both(a, b);
  return relation_with_pieces_on_one(a, b);
}

// Tests whether the columns of right are linear combinations of those of left. Sweeping left out
// leaves the residual sums of squares of right on the diagonal, and these must all be near zero.
// For left (1,1) and right (2,2) the residual is 8 - 4 * 4 / 2 = 0, so right is contained; for
// right (1,0) it is 1 - 1 * 1 / 2 = 0.5, so it is unrelated.
int test_containment_numerically(const ModelEffect* left, const ModelEffect* right, const ContainmentMemo* memo) {
  if (memo == nullptr) return kRelationUnrelated;
  const int nl = left->column_count, nr = right->column_count, order = nl + nr;
  std::vector<int> columns(static_cast<std::size_t>(order));
  // Left columns come first, so the loop below has swept all of them before it looks at the first
  // right diagonal.
  for (int i = 0; i < nl; ++i) columns[i] = left->first_column + i;
  for (int i = 0; i < nr; ++i) columns[nl + i] = right->first_column + i;
  for (int c : columns)
    if (c < 0 || c >= memo->order) return kRelationUnrelated;
  // The sweeps overwrite their matrix, so they work on a packed copy and the shared memo stays
  // usable for other pairs.
  std::vector<double> s(static_cast<std::size_t>(order) * (order + 1) / 2);
  for (int i = 0; i < order; ++i)
    for (int j = 0; j <= i; ++j) s[packed_index(i, j)] = cross_product(memo, columns[i], columns[j]);
  std::vector<double> diagonal(static_cast<std::size_t>(order)), work(static_cast<std::size_t>(order));
  // Diagonals are saved before any sweep, so each pivot's tolerance is scaled to its original size
  // and not to what earlier sweeps left of it.
  for (int i = 0; i < order; ++i) diagonal[i] = s[packed_index(i, i)];
  std::vector<char> status(static_cast<std::size_t>(order) + 1, '0');
  const auto& host = numeric_host();
  for (int i = 0; i < order; ++i) {
    if (i < nl) {
      double d = std::fabs(diagonal[i]);
      // Relative to the diagonal, with a floor for tiny ones: a diagonal of 100 gives about
      // 1.11e-7, one of 1e-10 gives about 1.11e-9.
      double tol = d > kContainmentEpsilon ? d * kContainmentEpsilon : kContainmentEpsilon;
      host.sweep_pivot(s.data(), i, order, status.data(), work.data(), tol);
    } else if (std::fabs(s[packed_index(i, i)]) > kContainmentEpsilon) {
      return kRelationUnrelated;
    }
  }
  // Right is contained at this point; equal column counts are then taken as the same space,
  // without a test in the other direction.
  return nl == nr ? kRelationSame : kRelationContains;
}

namespace {

// The CLASS levels of column c of the effect in the order of its CLASS list: the CLASS part
// of its per-column level row, else its observed combination c. Null without a table.
const std::int32_t* column_level_row(const ModelEffect* effect, int c) {
  if (effect->column_levels != nullptr)
    return effect->column_levels + static_cast<std::int64_t>(c) * effect->column_row_width + effect->piece_count;
  if (effect->combination_table != nullptr)
    return effect->combination_table + static_cast<std::int64_t>(c) * effect->class_count;
  return nullptr;
}

}  // namespace

// Level of the piece's CLASS member t in piece column j. A result of -1 means that no level is
// known there: a bad index, no map, a continuous column or another kind of piece.
int piece_member_level(const ConstructedEffect* q, int j, int t) {
  if (t < 0 || t >= q->class_count) return -1;
  switch (q->kind) {
    case kLag:
      return j;
    case kMultimember:
      if (q->multimember_map == nullptr || j < 0 || j >= q->column_count) return -1;
      // One map row per member, one cell per column: with 4 columns, member 1 at column 2 is cell
      // 1 * 4 + 2 = 6.
      return q->multimember_map[static_cast<std::int64_t>(t) * q->column_count + j];
    case kCollection: {
      // The continuous members take the first columns and have no map cells. With 5 columns, 2 of
      // them continuous, the width is 3, and member 1 at column 3 is cell 1 * 3 + (3 - 2) = 4.
      const int width = q->column_count - q->continuous_count;
      if (q->collection_map == nullptr || j < q->continuous_count || j >= q->column_count) return -1;
      return q->collection_map[static_cast<std::int64_t>(t) * width + (j - q->continuous_count)];
    }
    default:
      return -1;
  }
}

namespace {

// The piece column of effect column j: j over the CLASS-part column count when the effect has
// CLASS variables, else j.
int piece_column(const ModelEffect* e, int j) {
  // CLASS columns run fastest within each piece column: with 3 of them, effect columns 6 to 8 all
  // belong to piece column 2.
  return e->class_count > 0 && e->class_columns > 0 ? j / e->class_columns : j;
}

// The CLASS variables of `with_classes` at their levels in `levels` against the non-LAG pieces
// of `with_pieces` at piece column j: 0 at the first member whose level there differs.
int match_classes_to_pieces(const ModelEffect* with_classes, const std::int32_t* levels,
                            const ModelEffect* with_pieces, int j) {
  for (int i = 0; i < with_classes->class_count; ++i) {
    for (int k = 0; k < with_pieces->piece_count; ++k) {
      const ConstructedEffect* q = piece_of(with_pieces, k);
      // LAG pieces are left out because piece_member_level returns the column number for them
      // whatever the member is.
      if (q == nullptr || q->class_count == 0 || q->kind == kLag) continue;
      const int t = find_element(q->classes, q->class_count, &with_classes->classes[i], kIntSize);
      if (t >= q->class_count) continue;
      const int h = piece_member_level(q, j, t);
      // A level of -1 sets no condition, so only a known and different level is a mismatch.
      if (h != -1 && h != levels[i]) return 0;
    }
  }
  return 1;
}

// The members shared by the pieces of both effects at their piece columns.
int match_pieces(const ModelEffect* e1, int j1, const ModelEffect* e2, int j2) {
  for (int a = 0; a < e1->piece_count; ++a) {
    const ConstructedEffect* q1 = piece_of(e1, a);
    if (q1 == nullptr || q1->class_count == 0) continue;
    for (int b = 0; b < e2->piece_count; ++b) {
      const ConstructedEffect* q2 = piece_of(e2, b);
      // A LAG piece is compared only with another LAG piece, as its levels are column numbers and
      // not map entries.
      if (q2 == nullptr || q2->class_count == 0 || (q1->kind == kLag) != (q2->kind == kLag)) continue;
      const bool same = e1->pieces[a] == e2->pieces[b];
      // For other kinds piece_member_level returns -1, so comparing the piece with itself would
      // show nothing.
      if (same && q1->kind != kMultimember && q1->kind != kLag && q1->kind != kCollection) continue;
      for (int t = 0; t < q1->class_count; ++t) {
        const int f = find_element(q2->classes, q2->class_count, &q1->classes[t], kIntSize);
        if (f >= q2->class_count) continue;
        const int h = piece_member_level(q1, j1, t);
        const int m = piece_member_level(q2, j2, f);
        // For a shared MULTIMEMBER or LAG piece -1 must match too: -1 against 2 is a mismatch. For
        // collections and for two different pieces, -1 matches anything.
        const bool strict = same && q1->kind != kCollection;
        if (strict ? h != m : (h != -1 && m != -1 && h != m)) return 0;
      }
    }
  }
  return 1;
}

}  // namespace

// Returns 0 as soon as a variable found in both effects has different levels at the two columns,
// else 1. Variables found in one effect only, and effects without a level table, set no condition,
// so 1 means that no conflict was found.
int match_column_levels(const ModelEffect* e1, int c1, const ModelEffect* e2, int c2) {
  const std::int32_t* row1 = column_level_row(e1, c1);
  const std::int32_t* row2 = column_level_row(e2, c2);
  if (e1->class_count > 0 && e2->class_count > 0 && row1 != nullptr && row2 != nullptr) {
    for (int i = 0; i < e1->class_count; ++i) {
      int j = find_element(e2->classes, e2->class_count, &e1->classes[i], kIntSize);
      if (j < e2->class_count && row1[i] != row2[j]) return 0;
    }
  }
  if (e1->class_count > 0) {
    if (row1 != nullptr && e2->piece_count > 0 && match_classes_to_pieces(e1, row1, e2, piece_column(e2, c2)) == 0)
      return 0;
  } else if (e2->class_count > 0 && row2 != nullptr && e1->piece_count > 0) {
    // e1 has no CLASS variables in this branch, so c1 is already its piece column and needs no
    // division.
    if (match_classes_to_pieces(e2, row2, e1, c1) == 0) return 0;
  }
  if (e1->piece_count > 0 && e2->piece_count > 0 && match_pieces(e1, piece_column(e1, c1), e2, piece_column(e2, c2)) == 0)
    return 0;
  return 1;
}

// Returns 0 when the effect can be used and 1 when it cannot, including for a null design or an
// index out of range. Accepted are effects without continuous variables that have no piece, or a
// single LAG, MULTIMEMBER or COLLECTION piece, the last two only without continuous members.
int check_lsmeans_effect(const DesignDescription* design, int k) {
  if (design == nullptr || k < 0 || k >= design->effect_count) return 1;
  const ModelEffect* effect = &design->effects[k];
  if (effect->continuous_count > 0 || effect->piece_count > 1) return 1;
  if (effect->piece_count == 0) return 0;
  const ConstructedEffect* q = piece_of(effect, 0);
  if (q == nullptr) return 1;
  switch (q->kind) {
    case kLag:
      return 0;
    case kMultimember:
    case kCollection:
      return q->continuous_count > 0 ? 1 : 0;
    default:
      return 1;
  }
}
