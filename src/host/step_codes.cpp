// Ending the step on a reported error or a failed call of the matrix extension (see
// step_codes.h).
#include "host/step_codes.h"

#include <cstdlib>

#include "host/host_ops.h"
#include "qor/abi/matrix_extension.h"

void end_step(std::int32_t status) {
  host_set_step_status(status, 0);
  std::abort();  // the host came back from a non-zero status: never go on with an ended step
}

void end_step_on_host_status(std::int32_t status) {
  host_report_status(0, static_cast<std::uint32_t>(status));
  end_step(status);
}

void end_step_after_error() { end_step(kStatusAfterError); }

void end_step_on_message(std::int32_t message) {
  host_issue_message(kCatalog, message);
  end_step_after_error();
}

void end_step_on_matrix_code(std::int32_t code) {
  // Storage the extension could not have is exhausted memory like any other: the host's one
  // out-of-memory message and status.
  if (code == qor::abi::kMatrixNoMemory) end_step(kOutOfMemory);
  end_step_on_message(kMatrixMessageBase + code);
}

std::int32_t hand_over_step_status(std::int32_t status) { return host_set_step_status(status, 0); }
