// Test support: a stand-in host whose lib folder holds the real libqorvexbr.so, procedure
// steps that run a test body on a procedure state prepared for one fit, and a count of the
// library releases the end-of-step clean-up makes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "state/proc_state.h"
#include "qor/host/host.h"

// The covariance parameters of a fit as the set-up and the starting values leave them.
struct FitLayout {
  int optimized = 1;                 // optimization parameters (the residual is last when profiled out)
  int params = 2;                    // all covariance parameters
  bool noprofile = false;
  std::vector<double> start;         // params values
  std::vector<std::uint8_t> hold;    // per parameter, empty: none held
  std::vector<double> lower, upper;  // per free parameter, empty: no bounds
};

// Fills the fields of `state` that the bridge reads for a fit of `layout` (arrays live in
// per-step storage of the test).
void prepare_fit(ProcState* state, const FitLayout& layout);

// An NLOPTIONS statement node as the host parser lays it out: the name at +8, option bits at
// +40, the pointer to 80 option slots of 24 bytes (given byte, then the value at +8) at +80.
class NloptionsStatement {
 public:
  NloptionsStatement();
  NloptionsStatement& set(int slot, double value);
  const void* node();

 private:
  std::vector<std::uint8_t> node_, slots_;
};

// Hands `statement` to load_bridge as the step's NLOPTIONS statement while alive.
class GivenNloptions {
 public:
  explicit GivenNloptions(NloptionsStatement& statement);
  ~GivenNloptions();
};

// Replaces the library's release with one that counts before it releases.
void count_releases(ProcState* state);
int release_count();

class BridgeHost : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  // Recreates the runtime with another lib folder (empty string: the build's lib folder).
  void use_lib_folder(const std::string& folder);

  // Runs `body` inside one procedure step on a zeroed, defaulted procedure state; the
  // clean-up runs at the end of the step.
  StepResult run_fit_step(const std::function<void(ProcState*)>& body);

  bool issued(int message_set, int number) const;
  int issued_count(int message_set, int number) const;

  HostRuntime* rt = nullptr;
  std::ostringstream log;
};
