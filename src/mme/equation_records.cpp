// Record reading and matrix-call failures shared by the assembly of the mixed-model equations
// (with and without a REPEATED structure) and the fixed-effect cross-products.
#include "mme/equation_records.h"

#include <algorithm>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "mme/spill_record.h"
#include "qor/abi/missing_value.h"
#include "host/message_names.h"
#include "state/proc_state.h"

namespace {}  // namespace

// The tests come before the call because m is dereferenced right after them: this relies on
// end_step_on_matrix_code not returning. finish_matrix and set_matrix_order follow the same
// pattern.
void add_matrix_element(qor::abi::MatrixObject* m, std::int32_t i, std::int32_t j, double v) {
  if (m == nullptr || m->methods == nullptr || m->methods->mx_add_element == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  if (const std::int32_t c = m->methods->mx_add_element(m, i, j, v, 1); c != 0) end_step_on_matrix_code(c);
}

void finish_matrix(qor::abi::MatrixObject* m) {
  if (m == nullptr || m->methods == nullptr || m->methods->mx_finish == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  if (const std::int32_t c = m->methods->mx_finish(m, missing_value()); c != 0) end_step_on_matrix_code(c);
}

void set_matrix_order(qor::abi::MatrixObject* m, std::int32_t n) {
  if (m == nullptr || m->methods == nullptr || m->methods->mx_set_order == nullptr) {
    end_step_on_matrix_code(qor::abi::kMatrixMissing);
  }
  if (const std::int32_t c = m->methods->mx_set_order(m, n, n); c != 0) end_step_on_matrix_code(c);
}

EquationRecord make_equation_record(const GroupWork& work) {
  EquationRecord r;
  // The response and weight follow a record's entries, hence the 2 extra places. With pq = 5 and a
  // longest row of 7 the size is 9: a record of 7 entries has its response at index 7 and its
  // weight at 8.
  const std::size_t size = static_cast<std::size_t>(std::max(work.pq, work.max_row_length)) + 2;
  r.columns.assign(size, 0);
  r.values.assign(size, 0.0);
  return r;
}

void rewind_usable_records(GroupWork& work) {
  void* file = work.spill_files != nullptr ? work.spill_files->usable_file : nullptr;
  if (file == nullptr) {
    end_step_on_message(msg::kNoUtilityFile);
  }
  // Only a negative result counts as a failed reset.
  if (const std::int32_t r = host_reset_utility_file(file, 0.0); r < 0) {
    host_report_status(0, static_cast<std::uint32_t>(r));
    end_step(kStatusAfterError);
  }
}

// Call rewind_usable_records first: it checks spill_files, which is dereferenced here untested.
// Each read reuses the record's buffers, so its values must be consumed before the next one.
std::int32_t read_usable_record(const GroupWork& work, EquationRecord* record) {
  // Cleared so that a read which sets no count cannot leave the previous record's length behind.
  record->entries = 0;
  record->status = read_spill_record(work, work.spill_files->usable_file, &record->entries,
                                     record->columns.data(), record->values.data());
  return record->status;
}
