// The module's side of the bridge for tests: loads libqorvexbr.so as the host does, sets up a
// problem the way the module does, and answers the library with callbacks that follow the
// module's protocol (objective into the point and the counters' slot, evaluation count,
// gradient and packed Hessian arrays). Every call and every iteration report is recorded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "parse/statement_names.h"
#include "qor/abi/optimizer_bridge.h"
#include "test_objectives.h"

enum class CallbackKind { Objective, Gradient, Hessian };

struct RecordedCall {
  CallbackKind kind;
  std::vector<double> x;
  int code;
};

struct RecordedReport {
  int iteration;
  double objective;
  std::vector<double> x;
  std::vector<double> gradient;  // the point's gradient array as reported (empty without one)
};

// An NLOPTIONS statement node as the host parser lays it out (bits at +40, slots at +80).
class NloptionsNode {
 public:
  NloptionsNode();
  NloptionsNode& slot(int index, double value);
  NloptionsNode& bit(int index);
  // The node, its record pointer refreshed (copies of this object own their own slots).
  const void* node() const;

 private:
  mutable std::vector<std::uint8_t> node_;
  std::vector<std::uint8_t> slots_;
};

// Which callbacks the module installs (REML installs all three; DUD only the objective).
enum class Installed { ObjectiveOnly, WithGradient, WithHessian };

struct ModuleSide {
  BridgeSession session{};   // what the module embeds in its procedure state
  TestObjective objective;
  std::vector<double> free_values, lower, upper;
  std::vector<RecordedCall> calls;
  std::vector<RecordedReport> reports;
  bool throw_in_callback = false;
  bool out_of_memory_in_callback = false;  // the callback throws std::bad_alloc

  // Loads (once per process), enters the library, and fills the problem like the module.
  explicit ModuleSide(const TestObjective& t, Installed installed = Installed::WithHessian, bool report = true);
  ~ModuleSide();
  ModuleSide(const ModuleSide&) = delete;
  ModuleSide& operator=(const ModuleSide&) = delete;

  int apply_options(const NloptionsNode& node);
  int set_technique(int technique);
  int run();

  BridgeOutput& output() const { return *session.output_holder->output; }
  OptimizerState& state() const { return *session.state; }
  const char* criterion() const { return output().criterion_name; }
};

// Notes the library wrote through the log writer since the last call.
std::vector<std::string> take_library_notes();

// Thrown by a test callback in place of the host's end of a step.
struct HostStepEnd {
  int status;
};
