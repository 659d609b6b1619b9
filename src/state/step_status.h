// The step's own status: the highest status raised in the step. It only ever goes up; the
// procedure main hands it to the host when the step ends. A function that raises a warning
// and goes on takes this record, not the whole procedure state.
#pragma once

#include <cstdint>

struct StepStatus {
  std::int32_t value;  // 0, or the highest status raised so far
};

// Raises the step's own status to `value` (it never goes down); the step goes on.
inline void raise_step_status(StepStatus& status, std::int32_t value) {
  if (value > status.value) status.value = value;
}
