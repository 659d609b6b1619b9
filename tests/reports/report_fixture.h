// A procedure state wired to a stand-in host and table system for one test: the label
// workspace, the parameter block and an output session are in place; the test fills the
// fields a table reads, runs the writer and reads the table back from the document.
// Message texts are the host's own catalog, so a row label without a text fails the test.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <type_traits>

#include "host/module_globals.h"
#include "state/proc_state.h"
#include "parse/statements/statement_records.h"
#include "host/host_ops.h"
#include "output/output_session.h"
#include "output/report_tables.h"
#include "qor/host/host.h"
#include "qor/host/tables/table_host.h"

namespace report_test {

namespace qt = qor::tables;

inline constexpr std::uint64_t kDotBits = 0xffffd10000000000ULL;
inline constexpr std::uint64_t kUnderscoreBits = 0xffffd20000000000ULL;
inline constexpr std::uint64_t kPlusInfinityBits = 0xffffb60000000000ULL;
inline constexpr std::uint64_t kMinusInfinityBits = 0xffffb20000000000ULL;

// Reference numbers written by reference/report_references.R.
inline const nlohmann::json& references() {
  static const nlohmann::json values = [] {
    std::ifstream in(std::string(QOR_SOURCE_DIR) + "/tests/reports/reference/report_references.json");
    return nlohmann::json::parse(in);
  }();
  return values;
}
inline double reference(const char* name) { return references().at(name).get<double>(); }

// One at a time: the host runtime is one per process.
class ReportHarness {
 public:
  explicit ReportHarness(qt::TableFailureSwitches failure = {}, const std::string& data_dir = {})
      : system_(qt::TableSystemOptions{failure, {}, {}}) {
    HostConfig config;
    config.data_dir = data_dir;
    config.log = &log_;
    config.out = &out_;
    std::string error;
    runtime_ = host_create_runtime(config, &error);
    install_module_globals(host_interface(runtime_), nullptr);
    qt::activate_table_system(&system_);
    system_.begin_step("TOVARIN");
    system_.begin_by_group(std::nullopt);

    std::memset(&state_, 0, sizeof state_);
    set_option_defaults(state_.options, state_.work);
    state_.options.ddfm = Ddfm::kResidual;
    state_.options.zero_tolerance = 1e-13;
    std::memset(label_, ' ', sizeof label_);
    state_.work.text_buffers[0] = label_;
    state_.work.text_buffers[2] = subject_label_;
    state_.work.text_buffers[3] = group_label_;
    state_.work.text_buffers[5] = convergence_;
    state_.work.text_capacity = kLabelCapacity;
    state_.work.parameter_block = &block_;
    state_.options.print_options = &print_;
    state_.options.summary = &summary_;
    state_.work.group_pool = host_create_pool(0, 1024, 0x1002, 0);
    state_.work.output_session = &session_;
    open_output_session(&session_, &state_);
  }
  ~ReportHarness() {
    if (state_.work.group_pool != nullptr) host_destroy_pool(state_.work.group_pool);
    qt::activate_table_system(nullptr);
    host_destroy_runtime(runtime_);
  }

  // Runs a writer; returns the status that ended the step, or 0 when it returned.
  int run(const std::function<int(ProcState*)>& writer) {
    try {
      writer(&state_);
    } catch (const HostStepEnd& ended) {
      return ended.status;
    }
    return 0;
  }
  // The same for a writer that takes parts of the state (options, work, results, status, or
  // the fit's context), each handed over from the harness's state.
  template <class... Parts>
  int run(int (*writer)(Parts...)) {
    return run(on_state(writer));
  }
  // A writer that takes parts, called on a whole state (for lists of writers of different forms).
  template <class... Parts>
  static std::function<int(ProcState*)> on_state(int (*writer)(Parts...)) {
    return [writer](ProcState* state) { return writer(part_of<Parts>(*state)...); };
  }
  template <class Part>
  static decltype(auto) part_of(ProcState& state) {
    using P = std::remove_cvref_t<Part>;
    if constexpr (std::is_same_v<P, ProcState*>) return &state;
    else if constexpr (std::is_same_v<P, StepOptions>) return static_cast<const StepOptions&>(state.options);
    else if constexpr (std::is_same_v<P, GroupWork>) return (state.work);
    else if constexpr (std::is_same_v<P, GroupResults>) return (state.results);
    else if constexpr (std::is_same_v<P, StepStatus>) return (state.status);
    else if constexpr (std::is_same_v<P, FitContext>) return state.fit_context();
    else static_assert(sizeof(P) == 0, "not a part of the procedure state");
  }

  // Ends the step and returns the tables written, in order.
  const std::vector<qt::DocItem>& items() {
    if (!ended_) {
      system_.end_step(0);
      ended_ = true;
    }
    return system_.document().steps.at(0).groups.at(0).items;
  }
  const qt::DocTable& table(std::size_t index = 0) { return std::get<qt::DocTable>(items().at(index).content); }
  std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (const auto& item : items()) names.push_back(std::get<qt::DocTable>(item.content).name);
    return names;
  }

  std::vector<IssuedMessage> messages() { return host_issued_messages(runtime_); }
  bool issued(int catalog, int number) {
    for (const auto& m : messages()) {
      if (m.message_set == catalog && m.number == number) return true;
    }
    return false;
  }
  std::string log() const { return log_.str(); }

  ReportHarness(const ReportHarness&) = delete;
  ReportHarness& operator=(const ReportHarness&) = delete;

  static constexpr int kLabelCapacity = 320;
  std::ostringstream log_, out_;
  HostRuntime* runtime_ = nullptr;
  qt::TableSystem system_;
  bool ended_ = false;
  ProcState state_{};
  OutputSession session_{};
  ParameterBlock block_{};
  PrintOptions print_{};
  StatementSummary summary_{};
  char label_[kLabelCapacity]{};
  char subject_label_[kLabelCapacity]{};
  char group_label_[kLabelCapacity]{};
  char convergence_[kLabelCapacity]{};
};

// Cell readers.
inline std::string text_of(const qt::TableCell& cell) {
  if (const auto* s = std::get_if<std::string>(&cell)) return *s;
  return "<not text>";
}
inline double number_of(const qt::TableCell& cell) {
  if (const auto* d = std::get_if<double>(&cell)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&cell)) return static_cast<double>(*i);
  return std::nan("");
}
inline std::uint64_t bits_of(const qt::TableCell& cell) { return std::bit_cast<std::uint64_t>(number_of(cell)); }
// Trailing blanks removed.
inline std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace report_test
