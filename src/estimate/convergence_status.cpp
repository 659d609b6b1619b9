// The convergence status of an optimizer run: the library's return code and output record
// become the status code, the convergence text (a catalog message, or the library's own text)
// and its length in the group's results, which the ConvergenceStatus table and the log show.
#include <cstring>

#include "host/module_globals.h"
#include "estimate/bridge.h"
#include "estimate/fit_driver.h"
#include "estimate/parameter_bounds.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "host/message_names.h"
#include "state/fit_context.h"
#include "state/group_results.h"
#include "state/group_work.h"
#include "state/label_slots.h"
#include "state/parameter_block.h"
#include "mme/cov_parameter_layout.h"

namespace {
constexpr int kOptimizerCatalog = 722;
constexpr int kSpecialStopCode = 123456;
constexpr int kSpecialStopCodeLong = 1234567;
constexpr int kAbortCode = -10000000;
constexpr double kTooLargeObjective = 1.3407807929942596e154;

enum ConvergenceStatus : int { kConverged = 0, kFailed = 1, kObjectiveTooLarge = 2, kSpecialStop = 3 };

struct TextBuffer {
  char* text;
  int capacity;
};

// Removes one leading "NOTE: ", "ERROR: " or "WARNING: " from a text longer than the prefix.
int strip_severity_prefix(char* text, int length) {
  static constexpr const char* kPrefixes[] = {"NOTE: ", "ERROR: ", "WARNING: "};
  if (text == nullptr) return length;
  for (const char* prefix : kPrefixes) {
    const int n = static_cast<int>(std::strlen(prefix));
    if (length > n && std::memcmp(text, prefix, n) == 0) {
      std::memmove(text, text + n, static_cast<std::size_t>(length - n));
      text[length - n] = '\0';
      return length - n;
    }
  }
  return length;
}

int copy_text(TextBuffer out, const char* text, int length) {
  const int n = length < out.capacity ? length : out.capacity;
  if (out.text == nullptr || n <= 0) return 0;
  std::memcpy(out.text, text, static_cast<std::size_t>(n));
  if (n < out.capacity) out.text[n] = '\0';
  return n;
}

// Message m (the reason of a run code from -1 to -11) inside the stopped-at-iteration text
// (with the iteration shown last) or the stopped-before-iterations text.
int format_wrapped_reason(TextBuffer out, int m, int shown_iteration) {
  const char* raw = nullptr;
  std::int32_t raw_length = 0;
  const std::int32_t answer = host_message_text(kCatalog, m, &raw, &raw_length);
  if (answer < 0) {
    end_step_on_host_status(answer);
  }
  HostAllocator* allocator = module_interface()->main_allocator;
  const std::int64_t size = raw_length > 0 ? raw_length : 1;
  auto* reason = static_cast<char*>(allocator->allocate(allocator, size, kAllocTaggedMayFail));
  if (reason == nullptr) end_step(kOutOfMemory);
  std::memset(reason, ' ', static_cast<std::size_t>(size));
  const int reason_length = host_format_message(reason, raw_length, kCatalog, m);
  const int length = shown_iteration >= 0
                         ? host_format_message(out.text, out.capacity, kCatalog, msg::kOptimizationStoppedAtIteration,
                                               shown_iteration, reason_length, reason)
                         : host_format_message(out.text, out.capacity, kCatalog, msg::kOptimizationStoppedBeforeIterations,
                                               reason_length, reason);
  allocator->free(allocator, reason, -1, 4);
  return length;
}

bool has_failure_text(const BridgeOutput* output) {
  return output != nullptr && output->failure_text != nullptr && output->failure_text_length > 0;
}

// A CS block of two columns or more whose covariance is not linked to its variance (LOWERB= or
// UPPERB= on that covariance, or NOBOUND) is held only by the region where it is positive
// definite: a run that stops at its edge stops where the evaluations beyond fail, not at an
// optimum the run can confirm. The covariance of the first such block whose common correlation
// lies at or past the floor the link would hold, or -1; with that correlation.
std::int32_t cs_block_on_its_edge(const FitContext& fit, double& correlation) {
  const CovParameterLayout* layout = fit.work.cov_layout;
  const ParameterBlock* block = fit.work.parameter_block;
  const double* params = fit.work.covparm_work;
  if (layout == nullptr || params == nullptr) return -1;
  for (const CovTermLayout& term : layout->terms) {
    if (term.kind != CovKind::cs || term.block_order < 2) continue;
    for (std::int32_t g = 0; g < term.group_count; ++g) {
      const std::int32_t variance = term_parameter(term, g, 0);
      const std::int32_t covariance = variance + 1;
      if (covariance >= layout->total || is_held(fit.work, covariance)) continue;
      if (block != nullptr && block->link_partners != nullptr && block->link_partners[covariance] >= 0) continue;
      const double total = params[variance] + params[covariance];
      if (!(total > 0.0)) continue;
      const double r = params[covariance] / total;
      if (r <= common_correlation_floor(term.block_order)) {
        correlation = r;
        return covariance;
      }
    }
  }
  return -1;
}

}  // namespace

int compose_convergence_status(const FitContext& fit, int run_code) {
  const BridgeSession* session = &fit.work.bridge;
  const ParameterBlock* block = fit.work.parameter_block;
  const BridgeOutput* output = session->output_holder != nullptr ? session->output_holder->output : nullptr;
  const OptimizerState* library = session->state;
  const TextBuffer out{fit.work.text_buffers[kConvergenceText], fit.work.text_capacity};
  int status = kConverged;
  int length = 0;

  if (run_code >= 0) {
    if (output != nullptr && output->criterion_name != nullptr) {
      const double value = library != nullptr && library->criterion != nullptr ? library->criterion->value : 0.0;
      length = host_format_message(out.text, out.capacity, kOptimizerCatalog, msg::kOptimizerCriterionMet,
                                   output->criterion_name, value);
      length = strip_severity_prefix(out.text, length);
    } else if (has_failure_text(output)) {
      length = strip_severity_prefix(out.text, copy_text(out, output->failure_text, output->failure_text_length));
      status = kFailed;
    } else if (output != nullptr && output->bound_list != nullptr && output->bound_list_count > 0) {
      length = host_format_message(out.text, out.capacity, kCatalog, msg::kAllParametersOnBounds);
    } else if (fit.work.technique == kTechniqueNone ||
               (library != nullptr && library->no_iterations_word != nullptr && *library->no_iterations_word == 1)) {
      length = host_format_message(out.text, out.capacity, kCatalog, msg::kNoOptimization);
    } else if (block->objective_value >= kTooLargeObjective) {
      length = host_format_message(out.text, out.capacity, kCatalog, msg::kObjectiveTooLarge);
      status = kObjectiveTooLarge;
    } else if (run_code == kSpecialStopCode || run_code == kSpecialStopCodeLong) {
      length = host_format_message(out.text, out.capacity, kCatalog, msg::kOptimizerRequestedStop);
      status = kSpecialStop;
    } else {
      length = host_format_message(out.text, out.capacity, kCatalog, msg::kOptimizationEndedNormally);
    }
  } else {
    status = kFailed;
    if (run_code >= -11 && has_failure_text(output)) {
      length = copy_text(out, output->failure_text, output->failure_text_length);
    } else if (run_code >= -11) {
      length = format_wrapped_reason(out, 361 - run_code, block->shown_iteration);
    } else if (run_code == kAbortCode) {
      length = host_format_message(out.text, out.capacity, kCatalog, msg::kOptimizationAborted);
    } else if (run_code == kEvaluationResidualCollapsed) {
      length = block->shown_iteration < 0
                   ? host_format_message(out.text, out.capacity, kCatalog, msg::kResidualCollapsedAtStart)
                   : host_format_message(out.text, out.capacity, kCatalog, msg::kResidualCollapsed,
                                         block->shown_iteration);
    } else {
      length = host_format_message(out.text, out.capacity, kCatalog, msg::kUnknownOptimizerFailure, run_code);
    }
    length = strip_severity_prefix(out.text, length);
  }

  double correlation = 0.0;
  if (status == kConverged && run_code >= 0) {
    if (const std::int32_t covariance = cs_block_on_its_edge(fit, correlation); covariance >= 0) {
      const CovParameterLayout& layout = *fit.work.cov_layout;
      const char* name = static_cast<std::size_t>(covariance) < layout.names.size()
                             ? layout.names[static_cast<std::size_t>(covariance)].c_str() : "";
      length = strip_severity_prefix(
          out.text, host_format_message(out.text, out.capacity, kCatalog, msg::kCsStoppedOnSingularEdge, name, correlation));
      status = kFailed;
    }
  }

  fit.results.convergence_status = status;
  fit.results.convergence_text_length = length;
  if (status == kFailed) return kFitOptimizerFailed;
  if (status == kObjectiveTooLarge) return kFitResidualMissing;
  return 0;
}
