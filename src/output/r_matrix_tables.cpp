// The residual covariance tables of the REPEATED statement's R=, RCORR=, RC=, RI= and RCI=
// subjects: R_s, its correlations, its lower Cholesky factor F, R_s^-1 and F^-1. R_s is block
// diagonal over the groups; the block of group g holds the group's R block (multiplied by the
// residual variance) at the repeated levels of the subject's observations in that group, read
// back from the usable-observation file in subject order. Runs once per fitted BY group from
// the output driver; the file is read only up to the last subject some list names.
#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "design/design_description.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_parameter_layout.h"
#include "mme/equation_records.h"
#include "mme/r_blocks.h"
#include "mme/subject_r_block.h"
#include "numeric/packed_cholesky.h"
#include "numeric/packed_index.h"
#include "output/effect_labels.h"
#include "output/label_workspace.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "output/report_text.h"
#include "parse/statements/statement_records.h"
#include "qor/abi/missing_value.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {

// The five tables in the order a subject shows them.
enum class RTable : int { r, rcorr, cholr, invr, invcholr, kCount };
struct RTableEntry {
  RepeatedTable list;     // the statement's subject list
  const char* name;       // table name and template
  std::int32_t title;     // title message, formatted with the subject label
};
constexpr std::array<RTableEntry, static_cast<std::size_t>(RTable::kCount)> kRTables = {{
    {kTableR, "R", msg::kRMatrixTitle},                          // R=: the matrix
    {kTableRcorr, "RCorr", msg::kRCorrelationMatrixTitle},       // RCORR=: its correlations
    {kTableRc, "CholR", msg::kCholeskyRMatrixTitle},             // RC=: its lower Cholesky factor
    {kTableRi, "InvR", msg::kInverseRMatrixTitle},               // RI=: its inverse
    {kTableRci, "InvCholR", msg::kInverseCholeskyRMatrixTitle},  // RCI=: the inverse of its factor
}};
static_assert(kRTables.size() == static_cast<std::size_t>(RTable::kCount));

bool listed(const std::int32_t* list, std::int32_t subject) {
  return list != nullptr && std::binary_search(list + 1, list + 1 + list[0], subject);
}

// One group's block of R_s in packed form (lower triangle by rows).
struct SubjectBlock {
  std::int32_t order = 0;
  std::vector<double> values;
};

// Element (k, j) of table `table` from block A (packed), its factor F and the inverses.
struct BlockForms {
  std::vector<double> factor;          // F, lower triangle
  std::vector<double> inverse;         // A^-1
  std::vector<double> factor_inverse;  // F^-1, lower triangle
};

BlockForms form_block(const StepOptions& options, const SubjectBlock& a, bool need_factor, bool need_inverse,
                      bool need_factor_inverse) {
  BlockForms f;
  const int n = a.order;
  if (need_factor || need_factor_inverse) {
    f.factor = a.values;
    packed_cholesky(f.factor.data(), n, nullptr, nullptr, 1, kPackedByRows, options.singchol, nullptr);
  }
  if (need_inverse) {
    f.inverse = a.values;
    packed_cholesky(f.inverse.data(), n, nullptr, nullptr, 0, kPackedByRows, options.singchol, nullptr);
  }
  if (need_factor_inverse) {
    f.factor_inverse = f.factor;
    // The pivots the factorization dropped are its zero columns: exactly those are dropped
    // here, in any units of the block.
    packed_factor_inverse(f.factor_inverse.data(), n, nullptr, nullptr, 1, kPackedByRows, 0.0);
  }
  return f;
}

double element(const StepOptions& options, RTable table, const SubjectBlock& a, const BlockForms& f, std::int32_t k,
               std::int32_t j) {
  assert(0 <= k && k < a.order && 0 <= j && j < a.order);
  assert(a.values.size() == static_cast<std::size_t>(packed_index(a.order - 1, a.order - 1) + 1));
  switch (table) {
    case RTable::r:
      return a.values[static_cast<std::size_t>(packed_index(k, j))];
    case RTable::rcorr: {
      if (k == j) return 1.0;
      const double akk = a.values[static_cast<std::size_t>(packed_index(k, k))];
      const double ajj = a.values[static_cast<std::size_t>(packed_index(j, j))];
      const double tol = options.singular;
      if (!(akk > tol) || !(ajj > tol)) return missing_value();
      return a.values[static_cast<std::size_t>(packed_index(k, j))] / std::sqrt(ajj * akk);
    }
    case RTable::cholr:
      return j <= k ? f.factor[static_cast<std::size_t>(packed_index(k, j))] : 0.0;
    case RTable::invr:
      return f.inverse[static_cast<std::size_t>(packed_index(k, j))];
    case RTable::invcholr:
      return j <= k ? f.factor_inverse[static_cast<std::size_t>(packed_index(k, j))] : 0.0;
    case RTable::kCount:
      break;
  }
  return missing_value();
}

// "Subject n" without a SUBJECT= effect of CLASS variables only, else the level's label.
std::int32_t format_subject_label(const GroupWork& work, const RepeatedStatement& statement, std::int32_t subject,
                                  std::vector<char>& text) {
  const ModelEffect* effect = statement.subject_effect;
  const DesignDescription* design = work.designs.subject;
  if (effect == nullptr || design == nullptr || effect->continuous_count > 0) {
    const std::int32_t length = host_format_message(text.data(), static_cast<std::int64_t>(text.size()), kCatalog,
                                                    msg::kSubjectNumberText, static_cast<int>(subject + 1));
    return std::clamp<std::int32_t>(length, 0, static_cast<std::int32_t>(text.size()));
  }
  const std::int32_t length = format_effect_level_label(text.data(), design, effect, subject);
  return std::clamp<std::int32_t>(length, 0, static_cast<std::int32_t>(text.size()));
}

// Writes the table `table` of one subject: its groups' blocks on the diagonal.
void write_subject_table(const StepOptions& options, GroupWork& work, RTable table,
                         const std::vector<SubjectBlock>& blocks, const std::vector<BlockForms>& forms, const char* label, std::int32_t label_length) {
  OutputSession* session = work.output_session;
  const RTableEntry& entry = kRTables[static_cast<std::size_t>(table)];
  std::int32_t order = 0;
  for (const SubjectBlock& b : blocks) order += b.order;
  char title[512];
  const std::int32_t title_length =
      std::clamp<std::int32_t>(host_format_message(title, sizeof title, kCatalog, entry.title, label_length, label), 0,
                               static_cast<std::int32_t>(sizeof title) - 1);
  std::vector<double> row(static_cast<std::size_t>(order), 0.0);
  std::int32_t row_number = 0;
  begin_table(session, entry.name, title, title_length, 0);
  define_int_column(session, "Row", kTableColumnBestInt, &row_number, msg::kRowLabel);
  for (std::int32_t j = 0; j < order; ++j) {
    char name[16];
    std::snprintf(name, sizeof name, "Col%d", j + 1);
    define_template_column(session, name, &row[static_cast<std::size_t>(j)], nullptr, msg::kColumnLabel, j + 1, "Col");
  }
  bind_report_template(session, entry.name);
  std::int32_t offset = 0;
  for (std::size_t g = 0; g < blocks.size(); ++g) {
    const SubjectBlock& a = blocks[g];
    for (std::int32_t k = 0; k < a.order; ++k) {
      std::fill(row.begin(), row.end(), 0.0);
      for (std::int32_t j = 0; j < a.order; ++j) {
        row[static_cast<std::size_t>(offset + j)] = element(options, table, a, forms[g], k, j);
      }
      row_number = offset + k + 1;
      add_report_row(session);
    }
    offset += a.order;
  }
  finish_report_table(session);
}

}  // namespace

int write_r_matrix_tables(const StepOptions& options, GroupWork& work, const GroupResults& results) {
  const RepeatedStatement* statement = options.repeated_statement;
  const PrintOptions* print = options.print_options;
  const CovParameterLayout* layout = work.cov_layout;
  if (statement == nullptr || print == nullptr || !print->any_r_table) return 0;
  if (layout == nullptr || !layout->has_repeated || work.covparm_work == nullptr ||
      work.repeated_record_counts == nullptr) {
    return 0;
  }
  OutputSession* session = work.output_session;
  if (session == nullptr || session->manager == nullptr) return 0;
  if (work.label_widths[kEffectNameWidth] == 0) compute_label_widths(options, work);

  const RepeatedLayout& rep = layout->repeated;
  const std::int32_t n = rep.block_order;
  std::int32_t last = -1;  // the largest subject index any list names
  for (const RTableEntry& entry : kRTables) {
    const std::int32_t* list = statement->subject_lists[entry.list];
    if (list != nullptr && list[0] > 0) last = std::max(last, list[list[0]]);
  }
  if (last >= rep.subject_count) {
    host_issue_message(kCatalog, msg::kRTablesSubjectSkipped, static_cast<int>(rep.subject_count));
    last = rep.subject_count - 1;
  }

  // The R blocks of every group, multiplied by the residual variance.
  const std::size_t packed_size = static_cast<std::size_t>(n) * (n + 1) / 2;
  std::vector<std::vector<double>> group_blocks(static_cast<std::size_t>(rep.group_count));
  for (std::int32_t g = 0; g < rep.group_count; ++g) {
    group_blocks[g].assign(packed_size, 0.0);
    if (!form_r_block(*layout, work.covparm_work, g, RBlockScale::absolute, results.residual_variance,
                      group_blocks[g].data())) {
      group_blocks[g].assign(packed_size, missing_value());
    }
  }

  rewind_usable_records(work);
  EquationRecord record = make_equation_record(work);
  std::vector<std::int32_t> levels(static_cast<std::size_t>(n));
  std::vector<char> label(static_cast<std::size_t>(std::max(work.text_capacity, 0)) + 512, ' ');
  for (std::int32_t s = 0; s <= last; ++s) {
    bool wanted = false;
    for (const RTableEntry& entry : kRTables) wanted = wanted || listed(statement->subject_lists[entry.list], s);
    std::vector<SubjectBlock> blocks(static_cast<std::size_t>(rep.group_count));
    for (std::int32_t g = 0; g < rep.group_count; ++g) {
      const std::int32_t t = work.repeated_record_counts[static_cast<std::size_t>(s) * rep.group_count + g];
      if (t <= 0) continue;
      for (std::int32_t j = 0; j < t; ++j) {
        if (read_usable_record(work, &record) < 0) return 0;  // the failed read has ended the step
        levels[static_cast<std::size_t>(j % n)] = record.repeated_level();
      }
      if (!wanted || t > n) continue;
      SubjectBlock& block = blocks[static_cast<std::size_t>(g)];
      block.order = t;
      block.values.assign(static_cast<std::size_t>(t) * (t + 1) / 2, 0.0);
      if (covers_levels_in_order(levels.data(), t, n)) {
        block.values = group_blocks[g];
      } else if (!restrict_r_block(group_blocks[g].data(), n, levels.data(), t, block.values.data())) {
        block.values.assign(block.values.size(), missing_value());
      }
    }
    if (!wanted) continue;

    const bool need_factor = listed(statement->subject_lists[kTableRc], s);
    const bool need_inverse = listed(statement->subject_lists[kTableRi], s);
    const bool need_factor_inverse = listed(statement->subject_lists[kTableRci], s);
    std::vector<BlockForms> forms;
    for (const SubjectBlock& b : blocks) {
      forms.push_back(form_block(options, b, need_factor, need_inverse, need_factor_inverse));
    }
    std::fill(label.begin(), label.end(), ' ');
    const std::int32_t label_length = format_subject_label(work, *statement, s, label);
    for (std::size_t k = 0; k < kRTables.size(); ++k) {
      if (listed(statement->subject_lists[kRTables[k].list], s))
        write_subject_table(options, work, static_cast<RTable>(k), blocks, forms, label.data(), label_length);
    }
  }
  return 0;
}
