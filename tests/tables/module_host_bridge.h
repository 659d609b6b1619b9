// Test wiring of the module's table host services to a stand-in table system: the
// module's calls reach the active TableSystem directly, and ending the step throws
// StepEnded so a test can observe that nothing after the failure ran.
#pragma once

#include <cstdint>
#include <vector>

struct StepEnded {
  std::int32_t status;
};

// Statuses the module handed to report_host_status, in order.
std::vector<std::uint32_t>& reported_host_statuses();
