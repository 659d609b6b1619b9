// LS-means slices: for an LS-means effect E of a statement that contains one of its SLICE=
// effects S, one F test per level of S of the equality of E's LS-means at that level. The
// SLICE= effects form a design of their own, levelized for each BY group so that their levels
// are known; the tests are hypotheses of differences of E's LS-means rows.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "design/design_builder.h"
#include "design/design_description.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "inference/effect_relations.h"
#include "design/list_relations.h"
#include "levelize/levelization.h"
#include "qor/abi/missing_value.h"
#include "output/effect_labels.h"
#include "output/label_workspace.h"
#include "output/lsmeans_writer.h"
#include "output/output_session.h"
#include "output/report_text.h"
#include "design/parsed_effect.h"
#include "parse/statements/statement_records.h"
#include "host/message_names.h"
#include "state/group_work.h"
#include "state/step_options.h"
#include "state/step_status.h"

namespace {

// Tests slices in three stages that must run in order: prepare_slices levelizes the SLICE= design
// and works out column widths, write_statement_slices writes the tables of one statement, and
// release_slices frees the result. The design is built once and kept in GroupWork, while its
// levels are computed again at each prepare_slices call. Each table takes one slice effect and one
// LS-means effect, collects the effect's rows that match a slice level, and tests their
// differences jointly through the shared w.record. Writing slices overwrites w.wide_rows, so rows
// loaded there for another table are lost.
std::string written_name(const ParsedEffect* effect) {
  return effect != nullptr && effect->name != nullptr ? std::string(effect->name, effect->name_length) : std::string();
}

}  // namespace

// The slice design's effects by statement, and what the tables need of them.
struct SliceDesign {
  // Points to the design kept in GroupWork; deleting this struct does not free it.
  DesignDescription* design = nullptr;
  // Statements with 2, 0 and 3 slice effects give 0, 2, 2, and slice effect k of statement i is
  // design effect first[i] + k.
  std::vector<std::int32_t> first;    // per statement: its first effect in the design
  std::vector<std::int32_t> widths;   // per CLASS variable: width when it belongs to a sliced effect
  std::int32_t effect_width = 0;      // Effect column: the longest qualifying effect name
};

namespace {

// Makes the design of every statement's SLICE= effects, once per step.
DesignDescription* make_slice_design(const StepOptions& options, GroupWork& work) {
  // A later call gets the stored design back, so the effects are not built again.
  if (work.slice_design != nullptr) return work.slice_design;
  const LsmeansSet* set = options.lsmeans;
  std::vector<ParsedEffect*> slice_terms;
  for (std::int32_t i = 0; i < options.summary->lsmeans_statements; ++i) {
    const LsmeansStatement& s = set->entries[i];
    // The terms are laid end to end, statement by statement. prepare_slices counts through them in
    // the same order, so a change here must be made there too.
    for (std::int32_t k = 0; k < s.slice_count; ++k) slice_terms.push_back(s.slice_effects[k]);
  }
  if (slice_terms.empty()) return nullptr;
  auto* design = static_cast<DesignDescription*>(alloc_main_zeroed(sizeof(DesignDescription)));
  build_effect_design(design, work.designs.fixed, slice_terms.data(), static_cast<std::int32_t>(slice_terms.size()));
  work.slice_design = design;
  return design;
}

// Levels of the slice effects in this BY group.
bool levelize_slice_design(GroupWork& work, DesignDescription* design) {
  LevelizationContext& c = work.levelization;
  DesignDescription* fixed = c.design;
  // The row buffers are released while the context still points to the fixed-effects design,
  // before the slice design takes its place.
  release_levelization(&c, kReleaseRowBuffers);
  c.design = design;
  const LevelizeResult result = zlev(&c);
  // The fixed design is put back before the result is examined, so a failed levelization does not
  // leave the context on the slice design.
  c.design = fixed;
  return result == LevelizeResult::kDone;
}

// The LS-means effect of the effect j of statement s when it qualifies for slice effect `slice`.
const ModelEffect* qualifying_effect(const LsmeansWriter& w, const LsmeansStatementWork& sw, std::int32_t j,
                                     const ModelEffect& slice) {
  const LsmeansEffectWork& e = sw.effects[j];
  // An effect outside the design or without coefficient rows has nothing to test, and one with
  // constructed pieces is ruled out below. The pointer returned for a qualifying effect refers
  // into the fixed design.
  if (e.design_index < 0 || e.rows.coefficients == nullptr) return nullptr;
  const ModelEffect& effect = w.work.designs.fixed->effects[e.design_index];
  if (effect.piece_count > 0) return nullptr;
  return effect_relation(&effect, &slice) == kRelationContains ? &effect : nullptr;
}

}  // namespace

// Returns null when there are no slices or their levelization fails, which write_statement_slices
// accepts as nothing to do. Otherwise the caller owns the result and hands it to release_slices.
SliceDesign* prepare_slices(LsmeansWriter& w) {
  const LsmeansSet* set = w.options.lsmeans;
  if (set == nullptr || !set->any_slice) return nullptr;
  DesignDescription* design = make_slice_design(w.options, w.work);
  if (design == nullptr || !levelize_slice_design(w.work, design)) return nullptr;
  const DesignDescription* fixed = w.work.designs.fixed;
  const std::int32_t* fixed_widths = w.work.class_arrays[kFixedValueWidths];
  auto* slices = new SliceDesign;
  slices->design = design;
  slices->widths.assign(static_cast<std::size_t>(fixed->class_count), 0);
  std::int32_t next = 0;
  for (std::int32_t i = 0; i < w.options.summary->lsmeans_statements; ++i) {
    const LsmeansStatement& s = set->entries[i];
    const LsmeansStatementWork& sw = w.work.statement_work->lsmeans[i];
    slices->first.push_back(next);
    // The design index advances in the loop header, so the continue for an unmatched slice effect
    // still moves on to the right entry.
    for (std::int32_t k = 0; k < s.slice_count; ++k, ++next) {
      const ModelEffect& slice = design->effects[next];
      bool any = false;
      for (std::int32_t j = 0; j < s.effect_count; ++j) {
        const LsmeansEffectWork& e = sw.effects[j];
        if (e.design_index < 0) continue;
        const ModelEffect& effect = fixed->effects[e.design_index];
        // The message is issued for each pairing of a slice effect with such an LS-means effect.
        // It does not count as a match, so if no other effect qualifies, the message below follows
        // as well.
        if (effect.piece_count > 0) {
          const std::string name = written_name(s.effects[j]);
          host_issue_message(kCatalog, msg::kSliceOverConstructed, static_cast<int>(name.size()), name.c_str());
          continue;
        }
        if (qualifying_effect(w, sw, j, slice) == nullptr) continue;
        any = true;
        // Both the name as written and the name in the design are measured, and the maximum runs
        // over all statements, giving the Effect column one width in all slice tables.
        slices->effect_width = std::max({slices->effect_width, static_cast<std::int32_t>(s.effects[j]->name_length),
                                         static_cast<std::int32_t>(std::strlen(effect.name))});
      }
      if (!any) {
        const std::string name = written_name(s.slice_effects[k]);
        host_issue_message(kCatalog, msg::kSliceNotContained, static_cast<int>(name.size()), name.c_str());
        raise_step_status(w.status, kStatusWarning);
        continue;
      }
      for (std::int32_t c = 0; c < slice.class_count; ++c) {
        const std::int32_t v = slice.classes[c];
        // Widths gather over the qualifying slices of all statements, so a table can be given
        // widths for variables that its own slice lacks; its printed flags mark only its own.
        slices->widths[v] = fixed_widths != nullptr ? fixed_widths[v] : 0;
      }
    }
  }
  return slices;
}

void release_slices(SliceDesign* slices) { delete slices; }

namespace {

void write_slice_table(LsmeansWriter& w, const LsmeansStatement& s, const LsmeansEffectWork& e,
                       const ModelEffect& effect, const ModelEffect& slice, const SliceDesign& slices,
                       const std::string& effect_name, const std::string& slice_name) {
  OutputSession* session = w.session;
  InferenceRecord& r = w.record;
  const std::int32_t n = e.rows.rows;
  // Leaves room for two effect names and the message text: a name length of 20 or less gives 2 *
  // 20 + 100 = 140 bytes.
  std::vector<char> title(static_cast<std::size_t>(2 * std::max(w.options.namelen, 20) + 100), ' ');
  std::int32_t title_length =
      host_format_message(title.data(), static_cast<std::int64_t>(title.size()), kCatalog, msg::kSlicesTitle,
                          static_cast<int>(effect_name.size()), effect_name.c_str(), static_cast<int>(slice_name.size()),
                          slice_name.c_str());
  // The formatted length is limited to the buffer, so a negative or too large result cannot make
  // begin_table read outside the title.
  title_length = std::clamp<std::int32_t>(title_length, 0, static_cast<std::int32_t>(title.size()));
  // The cell is bound to the Effect column and must live until the table is finished. It is at
  // least one byte wide, and a name longer than the cell is cut.
  std::vector<char> effect_cell(static_cast<std::size_t>(std::max(slices.effect_width, 1)), ' ');
  std::memcpy(effect_cell.data(), effect_name.data(), std::min(effect_cell.size(), effect_name.size()));

  begin_table(session, "Slices", title.data(), title_length, 0);
  define_char_column(session, "Effect", effect_cell.data(), static_cast<std::int32_t>(effect_cell.size()),
                     msg::kEffectLabel);
  const DesignDescription* fixed = w.work.designs.fixed;
  std::vector<std::int8_t> printed(static_cast<std::size_t>(fixed->class_count), 0);
  for (std::int32_t c = 0; c < slice.class_count; ++c) printed[slice.classes[c]] = 1;
  define_class_value_columns(session, w.work, slices.widths.data(), printed.data(), w.work.text_buffers[kClassValueText],
                             w.work.class_raw_values);
  define_double_column(session, "NumDF", &r.numerator_df, msg::kNumDfLabel);
  define_double_column(session, "DenDF", &r.df, msg::kDenDfLabel);
  // The F statistic is read from t_value, the same record field that the Diffs table shows as its
  // t value.
  define_double_column(session, "FValue", &r.t_value, msg::kFValueLabel);
  define_double_column(session, "ProbF", &r.p_value, msg::kProbFLabel);
  set_table_heading(session, msg::kSlicesHeading, effect_name.c_str(), slice_name.c_str());
  set_table_int_variable(session, "printeffect", 0);
  bind_report_template(session, "Slices");

  size_record_cells(w, n);
  std::vector<double> rows;
  std::vector<std::int32_t> matching;
  std::vector<char> scratch(static_cast<std::size_t>(slices.design->total_width) + 301, ' ');
  for (std::int32_t level = 0; level < slice.combination_count; ++level) {
    // Only the class values of the slice level reach the table. The combined label goes to
    // scratch, since the Effect cell holds the LS-means effect's name throughout.
    format_random_level_label(w.work, scratch.data(), w.work.text_buffers[kClassValueText],
                              w.work.class_arrays[kCurrentValueWidths], w.work.class_raw_values, slices.design,
                              &slice, level, w.slot_width);
    matching.clear();
    for (std::int32_t h = 0; h < n; ++h) {
      // Flagged levels stay out of the test, which lowers its numerator degrees of freedom; a null
      // array means that no level is flagged.
      if (e.level_flags != nullptr && e.level_flags[h]) continue;
      if (match_column_levels(&effect, h, &slice, level)) matching.push_back(h);
    }
    // Equality of m means takes m - 1 differences: four matching levels give 3, while one or none
    // gives 0. Such a level still gets its row in the table.
    const std::int32_t count = matching.empty() ? 0 : static_cast<std::int32_t>(matching.size()) - 1;
    // At least one zero row is allocated, so that l_rows points to real storage even when count is
    // 0.
    rows.assign(static_cast<std::size_t>(std::max<std::int64_t>(count, 1) * w.pq), 0.0);
    for (std::int32_t k = 0; k < count; ++k) {
      const double* g = w.wide_rows.data() + matching[0] * w.pq;
      const double* j = w.wide_rows.data() + matching[k + 1] * w.pq;
      // The first matching row is the reference for the others. With matching rows 2, 5 and 8, the
      // two hypothesis rows are row 2 minus row 5 and row 2 minus row 8. Only the first p columns
      // are filled; the rest stay zero.
      for (std::int64_t c = 0; c < w.p; ++c) rows[k * w.pq + c] = g[c] - j[c];
    }
    r.rows = count;
    r.numerator_df = count;
    r.l_rows = rows.data();
    r.df = lsmeans_df(w, s, e.design_index);
    // Clearing all three switches matters because the record is shared and the Diffs table may
    // have left t_statistic or estimate_form at 1.
    r.t_statistic = r.estimate_form = r.chi_square = 0;
    r.ddf_method = 0;
    r.sidedness = kTwoSided;
    compute_lsmeans_row(w, false);
    add_report_row(session);
  }
  finish_report_table(session);
}

}  // namespace

void write_statement_slices(LsmeansWriter& w, SliceDesign* slices, std::int32_t statement) {
  if (slices == nullptr) return;
  const LsmeansStatement& s = w.options.lsmeans->entries[statement];
  const LsmeansStatementWork& sw = w.work.statement_work->lsmeans[statement];
  for (std::int32_t k = 0; k < s.slice_count; ++k) {
    const ModelEffect& slice = slices->design->effects[slices->first[statement] + k];
    for (std::int32_t j = 0; j < s.effect_count; ++j) {
      const ModelEffect* effect = qualifying_effect(w, sw, j, slice);
      if (effect == nullptr) continue;
      const LsmeansEffectWork& e = sw.effects[j];
      // Each stored row of p coefficients is widened to pq with zeros at the end, the layout
      // write_slice_table indexes. With p = 10 and pq = 14, row 2 starts at 20 in the source and
      // at 28 in the copy.
      w.wide_rows.assign(static_cast<std::size_t>(e.rows.rows * w.pq), 0.0);
      for (std::int32_t i = 0; i < e.rows.rows; ++i)
        std::copy_n(e.rows.coefficients + i * w.p, w.p, w.wide_rows.data() + i * w.pq);
      write_slice_table(w, s, e, *effect, slice, *slices, written_name(s.effects[j]), written_name(s.slice_effects[k]));
    }
  }
}
