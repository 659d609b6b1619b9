// Reads the usable records of a REPEATED model subject by subject and group by group, with
// each subject's inverse R block: the group inverses are made once per reader, a subject that
// lacks levels or has them out of order gets its restricted block inverted on every visit.
#include "mme/repeated_subjects.h"

#include <algorithm>
#include <cmath>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/cov_block_objects.h"
#include "mme/subject_r_block.h"
#include "host/message_names.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/step_options.h"

namespace {}  // namespace

// Prepares what visit_all reuses for each subject: every group's R block as formed, its inverse,
// and buffers for up to order_ records. The blocks use the covariance parameters and residual
// variance current at construction, so a reader does not follow later changes to them.
RepeatedSubjects::RepeatedSubjects(const FitContext& fit) : fit_(fit) {
  const CovParameterLayout& layout = *fit.work.cov_layout;
  const RepeatedLayout& rep = layout.repeated;
  order_ = rep.block_order;
  const CovBlockObjectsResult formed = form_r_block_objects(layout, fit.work.covparm_work, fit.work.r_block_objects,
                                                            RBlockScale::profiled, fit.results.residual_variance);
  if (formed.code != GBlockCode::ok) {
    end_step_on_matrix_code(formed.code == GBlockCode::matrix_failure ? formed.matrix_code
                                                                      : qor::abi::kMatrixMissing);
  }
  const std::size_t packed_size = static_cast<std::size_t>(order_) * (order_ + 1) / 2;
  groups_.resize(static_cast<std::size_t>(rep.group_count));
  for (std::int32_t g = 0; g < rep.group_count; ++g) {
    const qor::abi::MatrixObject* b = fit.work.r_block_objects[g];
    // The block is kept uninverted as well, because a part of the inverse is not the inverse of
    // the part: for rows (2, 1) and (1, 2), level 0 alone gives 1/2, while the full inverse has
    // 2/3 there.
    groups_[g].formed.assign(b->values, b->values + packed_size);
    groups_[g].inverse = groups_[g].formed;
    invert_r_block(groups_[g].inverse.data(), order_, fit.options.singres);
  }
  records_.assign(static_cast<std::size_t>(order_), make_equation_record(fit.work));
  levels_.assign(static_cast<std::size_t>(order_), 0);
  seen_.assign(static_cast<std::size_t>(order_), 0);
  root_weights_.assign(static_cast<std::size_t>(order_), 1.0);
}

// Reads from the start of the usable records at each call. The visitor must not move that file
// position, or the following subjects would get the wrong records.
void RepeatedSubjects::visit_all(const std::function<void(const SubjectRecords&)>& visit) {
  const RepeatedLayout& rep = fit_.work.cov_layout->repeated;
  rewind_usable_records(fit_.work);
  for (std::int32_t s = 0; s < rep.subject_count; ++s) {
    for (std::int32_t g = 0; g < rep.group_count; ++g) {
      const std::int32_t t = fit_.work.repeated_record_counts[static_cast<std::size_t>(s) * rep.group_count + g];
      if (t <= 0) continue;
      // Checked before reading, since the buffers have room for order_ records only.
      if (t > order_) {
        end_step_on_message(msg::kTooManyRepeatedRecords);
      }
      std::fill(seen_.begin(), seen_.end(), 0);
      for (std::int32_t j = 0; j < t; ++j) {
        EquationRecord& r = records_[j];
        read_usable_record(fit_.work, &r);
        const std::int32_t v = r.repeated_level();
        if (v < 0 || v >= order_ || seen_[v]) {
          end_step_on_message(msg::kTooManyRepeatedRecords);
        }
        seen_[v] = 1;
        levels_[j] = v;
        root_weights_[j] = fit_.options.weight_given ? std::sqrt(r.weight()) : 1.0;
      }
      const double* inverse = groups_[g].inverse.data();
      // With order 3, levels 0, 1, 2 use the group's inverse directly. Levels 0, 2 get a 2 by 2
      // block of 3 packed values, in the order the records were read, so that its rows match them.
      if (!covers_levels_in_order(levels_.data(), t, order_)) {
        subject_inverse_.assign(static_cast<std::size_t>(t) * (t + 1) / 2, 0.0);
        restrict_r_block(groups_[g].formed.data(), order_, levels_.data(), t, subject_inverse_.data());
        invert_r_block(subject_inverse_.data(), t, fit_.options.singres);
        inverse = subject_inverse_.data();
      }
      // The pointers lead into buffers that the next subject overwrites, so a visitor must copy
      // whatever it keeps.
      visit(SubjectRecords{records_.data(), t, inverse, root_weights_.data()});
    }
  }
}
