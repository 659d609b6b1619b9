// The host test fixture (see host_fixture.h).
#include "host_fixture.h"

#include "host/module_globals.h"
#include "entry/procedure_neighbours.h"

// Builds a host runtime for each test, points the module's globals at it and takes both down
// again. SetUp stops before attaching when creation fails, yet TearDown still runs, hence its null
// check; the missing-text count has to be read before the runtime is destroyed.
void HostFixture::SetUp() {
  HostConfig config;
  config.log = &log;
  std::string error;
  rt = host_create_runtime(config, &error);
  ASSERT_NE(rt, nullptr) << error;
  install_module_globals(host_interface(rt), kTestModuleHandle);
}

void HostFixture::TearDown() {
  set_procedure_neighbours(nullptr);
  if (rt != nullptr) {
    EXPECT_EQ(host_missing_text_count(rt), 0) << "a message without catalog text was issued:\n" << log.str();
    host_destroy_runtime(rt);
  }
  install_module_globals(nullptr, nullptr);
}

StepResult HostFixture::run_step(ProcedureMain main) { return host_run_step(rt, step, main); }

bool HostFixture::issued(int message_set, int number) const {
  for (const IssuedMessage& m : host_issued_messages(rt)) {
    if (m.message_set == message_set && m.number == number) return true;
  }
  return false;
}
