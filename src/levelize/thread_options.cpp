// Reads THREADS and CPUCOUNT through the host's numeric-option service.
#include "levelize/thread_options.h"

#include <cstring>

#include "host/host_ops.h"

namespace {

constexpr int kOptionFailure = 1012;

double read_option(const char* name, const char* failure_note) {
  double value = 0;
  if (host_get_numeric_option(name, static_cast<std::int64_t>(std::strlen(name)), 0, 0, 0, &value, 0, 0) != 0) {
    host_diagnostic_note(failure_note);
    host_set_step_status(kOptionFailure, 0);
  }
  return value;
}

}  // namespace

void get_thread_options(std::uint8_t* threads_on, std::int32_t* cpu_count) {
  double threads = read_option("THREADS", "problem with global threads option");
  double count = read_option("CPUCOUNT", "problem with global cpucount option");
  *threads_on = threads != 0 ? 1 : 0;
  *cpu_count = count >= -2147483648.0 && count <= 2147483647.0 ? static_cast<std::int32_t>(count) : 0;
}
