// Ending the step on a reported error or a failed call of the matrix extension (see
// step_codes.h).
#include "host/step_codes.h"

#include "host/host_ops.h"

void end_step_after_error() { host_set_step_status(kStatusAfterError, 0); }

void end_step_on_message(std::int32_t message) {
  host_issue_message(kCatalog, message);
  end_step_after_error();
}

void end_step_on_matrix_code(std::int32_t code) { end_step_on_message(kMatrixMessageBase + code); }
