// Installs the stand-in host's pivot sweep as the numerical library's sweep service before
// the first test of the program runs (see host_sweep_services.h).
#include "host_sweep_services.h"

#include <gtest/gtest.h>

#include "numeric/numeric_host.h"
#include "qor/host/sweep_service.h"

void install_host_sweep_services() {
  NumericHostServices services{};
  services.sweep_pivot = sweep_packed_pivot;
  install_numeric_host(services);
}

namespace {

class HostSweepEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { install_host_sweep_services(); }
};

const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HostSweepEnvironment);

}  // namespace
