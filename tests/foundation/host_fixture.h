// Test fixture: a stand-in host runtime with the module attached, its log captured, and a
// check at the end that every message the test issued had a catalog text.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "qor/host/host.h"

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `main` as one procedure step.
  StepResult run_step(ProcedureMain main);

  // True when a message (set, number) was issued.
  bool issued(int message_set, int number) const;

  HostRuntime* rt = nullptr;
  std::ostringstream log;
  HostStep step{"TOVARIN", "", 1, {}};
};

// A distinct module handle the tests hand to the module.
inline void* const kTestModuleHandle = reinterpret_cast<void*>(0x5eed);
