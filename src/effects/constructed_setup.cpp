// levelize_constructed_effects: completes a design's constructed pieces for the BY group once
// its CLASS levels and continuous ranges are known. In order: the percentile spool, the moment
// pass of standardized polynomials, the grouping pass of LAG pieces, then every piece by kind
// (MULTIMEMBER columns as the union of the members' level texts, COLLECTION and SPLINE columns,
// polynomial centres and scales, LAG tables). Arrays come from the BY group's pool.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "effects/constructed_setup.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "levelize/constructed_effect_services.h"
#include "levelize/row_access.h"
#include "qor/abi/missing_value.h"
#include "parse/text_utils.h"
#include "parse/threaded_tree.h"
#include "host/message_names.h"

namespace {

// A node of the MULTIMEMBER union: one distinct padded level text.
struct MemberText {
  ThreadedNode header;
  // Unset while the tree grows; it is filled in once the set of texts is final, because a later
  // text may sort in front of this one.
  std::int32_t column;
  char text[1];  // the padded text (the node is larger)
};
constexpr std::int32_t kMemberTextOffset = static_cast<std::int32_t>(offsetof(MemberText, text));

// Gives the piece one column per distinct level text of its members and a map from each member's
// levels to those columns. With members of levels "x", "y" and "y", "z", the tree holds three
// texts; walked as x, y, z, they give the maps {0, 1} and {1, 2}, so equal texts of different
// variables share a column.
void build_multimember_columns(LevelizationContext* c, ConstructedEffect* piece) {
  const DesignDescription& d = *c->design;
  std::int32_t width = 0;
  for (std::int32_t m = 0; m < piece->class_count; ++m) width = std::max(width, d.classes[piece->classes[m]].display_width);
  // A private pool for the tree alone. Whatever outlives this function (labels, maps, values) is
  // copied into blocks from setup_array, since the nodes vanish with the pool at the end.
  HostAllocator* pool = host_create_pool(0, 1024, kAllocTaggedZeroedNeverNull, 0);
  // Rounded up to a multiple of 8: 45 bytes become 48. The text part counts at least one byte, as
  // `padded` does, because the whole of `padded` is copied into the node.
  const std::int32_t node_bytes = (kMemberTextOffset + std::max(width, 1) + 7) / 8 * 8;
  ThreadedNode* root = nullptr;
  std::vector<char> padded(static_cast<std::size_t>(std::max(width, 1)));
  // Members may have different display widths, so texts are blank-filled to the widest before they
  // are compared: "A" of width 1 and "A" of width 4 both become "A" and three blanks, and so one
  // column.
  auto pad = [&](const ClassVariable& v, std::int32_t level) {
    std::fill(padded.begin(), padded.end(), ' ');
    std::memcpy(padded.data(), v.level_texts[level], static_cast<std::size_t>(std::min(v.display_width, width)));
  };
  for (std::int32_t m = 0; m < piece->class_count; ++m) {
    const ClassVariable& v = d.classes[piece->classes[m]];
    for (std::int32_t l = 0; l < v.level_count; ++l) {
      pad(v, l);
      // A node is made for each level, also for a text that the tree already holds; such a spare
      // node stays unlinked until the pool is destroyed.
      auto* node = static_cast<MemberText*>(pool_alloc(pool, node_bytes, kAllocTaggedZeroedNeverNull));
      std::memcpy(node->text, padded.data(), padded.size());
      insert_threaded_node_bytes(&root, &node->header, kMemberTextOffset, width);
    }
  }
  // The columns are counted in a walk of their own, because the label arrays must be sized before
  // the second walk fills them.
  std::int32_t columns = 0;
  for (ThreadedNode* n = first_threaded_node(root); n != nullptr; n = next_threaded_node(n)) ++columns;
  piece->column_count = piece->value_count = columns;
  piece->labels = setup_array<char*>(c, columns);
  piece->label_lengths = setup_array<std::int32_t>(c, columns);
  piece->longest_label = 0;
  std::int32_t column = 0;
  for (ThreadedNode* n = first_threaded_node(root); n != nullptr; n = next_threaded_node(n), ++column) {
    auto* text = reinterpret_cast<MemberText*>(n);
    text->column = column;
    // Labels drop the padding. The extra byte allocated below stays zero and ends the text.
    const auto length = static_cast<std::int32_t>(trimmed_length(text->text, width));
    piece->labels[column] = setup_array<char>(c, static_cast<std::int64_t>(length) + 1);
    std::memcpy(piece->labels[column], text->text, static_cast<std::size_t>(length));
    piece->label_lengths[column] = length;
    piece->longest_label = std::max(piece->longest_label, length);
  }
  for (std::int32_t m = 0; m < piece->class_count; ++m) {
    const ClassVariable& v = d.classes[piece->classes[m]];
    piece->member_maps[m] = setup_array<std::int32_t>(c, v.level_count);
    for (std::int32_t l = 0; l < v.level_count; ++l) {
      pad(v, l);
      // The search uses the same padding and width as the insertion; with any other the bytes
      // would not match and the level would be mapped to -1, no column.
      ThreadedNode* found = find_threaded_node_bytes(root, padded.data(), kMemberTextOffset, width);
      piece->member_maps[m][l] = found != nullptr ? reinterpret_cast<MemberText*>(found)->column : -1;
    }
  }
  piece->values = setup_array<double>(c, columns);
  host_destroy_pool(pool);
}

// One column per continuous member, then one per level of each CLASS member: two continuous
// members and a CLASS variable with three levels give 5. label_constructed_effect writes its
// labels in this same order.
void build_collection_columns(LevelizationContext* c, ConstructedEffect* piece) {
  const DesignDescription& d = *c->design;
  std::int32_t columns = piece->continuous_count;
  for (std::int32_t m = 0; m < piece->class_count; ++m) columns += d.classes[piece->classes[m]].level_count;
  piece->column_count = piece->value_count = columns;
  piece->values = setup_array<double>(c, columns);
}

// Completes one SPLINE piece. A continuation piece computes nothing itself: it is a single column
// that looks into the values of its group's first piece. With the first piece at index 4, piece 6
// points at values + 2. The first piece must therefore be set up earlier, which the ascending loop
// over the pieces gives when it has the lower index.
int build_spline_columns(LevelizationContext* c, std::int32_t index, const PercentileSpool& spool) {
  DesignDescription& d = *c->design;
  ConstructedEffect& piece = d.pieces[index];
  if (piece.continuation) {
    ConstructedEffect& first = d.pieces[piece.group_first];
    piece.column_count = 1;
    piece.value_count = 0;
    piece.values = first.values != nullptr ? first.values + (index - piece.group_first) : nullptr;
    return 0;
  }
  if (compute_spline_knots(&piece, &d, c, spool) != 0) return kSetupFailedKnots;
  // Taken before the split case cuts column_count to 1: a split piece with 5 basis columns keeps 5
  // values but shows one column.
  piece.value_count = piece.column_count;
  piece.values = setup_array<double>(c, piece.column_count);
  if (piece.spline->split) piece.column_count = 1;
  return 0;
}

const char* printed_name(const ConstructedEffect& p, std::int32_t* length) {
  *length = p.statement_name != nullptr ? p.statement_name_length : p.name_length;
  return p.statement_name != nullptr ? p.statement_name : p.name;
}

// Fills the centres and scales of a polynomial piece, either of which may be absent. Method 3
// takes them from the variable's range, method 2 from the weighted moments and other methods from
// the unweighted ones. A spread of zero is replaced by a scale of 1. Continuation pieces are
// skipped.
int standardize_polynomial(LevelizationContext* c, ConstructedEffect* piece) {
  const DesignDescription& d = *c->design;
  PolynomialSettings& s = *piece->polynomial;
  if (piece->continuation || s.standardize == 0) return 0;
  const std::int32_t* variables = s.term_variables;
  if (s.method == 3) {
    for (std::int32_t i = 0; i < s.variable_count; ++i) {
      const ContinuousVariable& v = d.continuous[variables[i]];
      if (s.centres != nullptr) s.centres[i] = v.centre;
      if (s.scales != nullptr) s.scales[i] = v.half_range == 0 ? 1.0 : v.half_range;
    }
    return 0;
  }
  const MomentSums* m = d.moments[s.method == 2 ? 1 : 0];
  if (m == nullptr) return 0;
  std::int32_t length = 0;
  const char* name = printed_name(*piece, &length);
  if (s.centres != nullptr && m->weight_sum == 0) {
    host_issue_message(kEffectCatalog, msg::kNoCentringWeight, length, name);
    return kSetupFailedMoments;
  }
  // The variance below divides by the frequency sum less one, so a sum under 2 is refused.
  if (s.scales != nullptr && m->frequency_sum < 2) {
    host_issue_message(kEffectCatalog, msg::kNoScalingFrequency, length, name);
    return kSetupFailedMoments;
  }
  for (std::int32_t i = 0; i < s.variable_count; ++i) {
    const std::int32_t v = variables[i];
    // The sums hold deviations from the provisional centre, so that centre is added back. For the
    // values 9, 11, 13 and centre 10 the deviations are -1, 1, 3: the sum 3 over 3 rows plus 10
    // gives 11. The squares sum to 11, and (11 - 9/3) / 2 = 4 gives a scale of 2.
    if (s.centres != nullptr) s.centres[i] = m->sums[v] / m->weight_sum + d.continuous[v].centre;
    if (s.scales != nullptr) {
      const double scale =
          std::sqrt((m->sums_of_squares[v] - m->sums[v] * m->sums[v] / m->weight_sum) / (m->frequency_sum - 1));
      s.scales[i] = scale == 0 ? 1.0 : scale;
    }
  }
  return 0;
}

// The moment sums of the design: deviations from each variable's provisional centre, weighted
// by the frequency and, in the weighted record, by the weight as well.
void accumulate_moments(LevelizationContext* c) {
  DesignDescription& d = *c->design;
  MomentSums* plain = d.moments[0];
  MomentSums* weighted = d.moments[1];
  if (plain == nullptr && weighted == nullptr) return;
  double rows = 0, frequencies = 0, weights = 0;
  for_each_setup_row(c, true, [&](const SetupRow& row) {
    // The rows the fit uses: a CLASS value that is no level of an unused variable does not matter.
    if ((row.flags & kRowUnusable) != 0) return;
    // Written as negated tests so that a NaN weight or frequency fails them too.
    if (c->weights != nullptr && !(row.weight > 0)) return;
    if (c->frequency != nullptr && !(row.frequency >= 1)) return;
    // Fractions of a frequency are cut off: 2.7 counts as 2 observations.
    const double f = c->frequency != nullptr ? std::floor(row.frequency) : 1.0;
    const double w = c->weights != nullptr ? row.weight : 1.0;
    rows += 1;
    frequencies += f;
    auto add = [&](MomentSums* m, double factor) {
      for (std::int32_t i = 0; i < m->used_count; ++i) {
        const std::int32_t v = m->used[i];
        const double deviation = c->row_continuous[v] - d.continuous[v].centre;
        m->sums[v] += factor * deviation;
        m->sums_of_squares[v] += factor * deviation * deviation;
      }
    };
    if (plain != nullptr) add(plain, f);
    if (weighted != nullptr) {
      add(weighted, f * w);
      weights += f * w;
    }
  });
  if (plain != nullptr) {
    plain->row_count = rows;
    plain->frequency_sum = frequencies;
    // Without weights the weight sum is the frequency sum, which lets standardize_polynomial use
    // one formula for both records.
    plain->weight_sum = frequencies;
  }
  if (weighted != nullptr) {
    weighted->row_count = rows;
    // The weighted record keeps the plain frequency sum for the divisor of its variance. Rows with
    // frequency 2, weight 0.5 and frequency 1, weight 3 give a frequency sum of 3 and a weight sum
    // of 4.
    weighted->frequency_sum = frequencies;
    weighted->weight_sum = weights;
  }
}

std::int32_t set_up_piece(LevelizationContext* c, std::int32_t index, const PercentileSpool& spool) {
  ConstructedEffect& piece = c->design->pieces[index];
  switch (piece.kind) {
    case kMultimember:
      build_multimember_columns(c, &piece);
      return 0;
    case kCollection:
      build_collection_columns(c, &piece);
      return 0;
    case kSpline:
      return build_spline_columns(c, index, spool);
    case kPolynomial:
      return standardize_polynomial(c, &piece);
    case kLag:
      return build_lag_tables(c, &piece);
    default:
      return 0;  // a reserved record that no piece took
  }
}

}  // namespace

// Callers build on the zero fill: label texts end in it, and a zero cell of a lag table means
// empty. A request for no bytes still yields a one-byte block.
void* setup_alloc(LevelizationContext* context, std::int64_t bytes) {
  HostAllocator* pool = context->data_access->group_pool;
  void* block = pool_alloc(pool, static_cast<std::int32_t>(bytes > 0 ? bytes : 1), kAllocTaggedZeroedNeverNull);
  std::memset(block, 0, static_cast<std::size_t>(bytes > 0 ? bytes : 1));
  return block;
}

// Each call starts the reader afresh, so passes can follow one another. `take` cannot end a pass
// early, and the responses it receives sit in one buffer that the next row overwrites, so it must
// not keep the pointer.
void for_each_setup_row(LevelizationContext* context, bool with_responses,
                        const std::function<void(const SetupRow&)>& take) {
  LevelizationContext& c = *context;
  std::vector<double> responses(static_cast<std::size_t>(c.response_count > 0 ? c.response_count : 1));
  double weight = 1, frequency = 1;
  c.begin_closure.routine(context);
  while (c.next_row_closure.routine(context) != 0) {
    // Reset for each row, so that a value levelize_row leaves unset reads as missing, or as 1, and
    // not as the previous row's.
    std::fill(responses.begin(), responses.end(), missing_value());
    weight = frequency = 1;
    SetupRow row{};
    if (with_responses) {
      row.flags = levelize_row(context, responses.data(), c.weights != nullptr ? &weight : nullptr,
                               c.frequency != nullptr ? &frequency : nullptr);
    } else {
      row.flags = levelize_row(context, nullptr, nullptr, nullptr);
    }
    row.weight = weight;
    row.frequency = frequency;
    row.responses = responses.data();
    take(row);
  }
}

// The passes come first because the pieces consume their results: spline knots read the spool,
// polynomials the moments, LAG tables the groups. The first piece that fails ends the loop and its
// code is returned, with the spool released either way.
int levelize_constructed_effects(LevelizationContext* context) {
  DesignDescription& d = *context->design;
  PercentileSpool spool{};
  // No usable observation for percentile knots: the step fails, and says why.
  if (spool_percentile_values(context, &spool) != 0) {
    // No release here: spool_percentile_values has already released the spool when it reports
    // failure.
    host_issue_message(kEffectCatalog, msg::kNoPercentileObservation);
    return kSetupFailedKnots;
  }
  accumulate_moments(context);
  group_lag_pieces(context);
  std::int32_t result = 0;
  for (std::int32_t p = 0; p < d.piece_count && result == 0; ++p) result = set_up_piece(context, p, spool);
  release_percentile_spool(&spool);
  return result;
}
