// Reading the thread options of the levelization (see thread_options.h).
#include "levelize/thread_options.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "host/module_globals.h"
#include "state/step_records.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_session.h"
#include "host/step_codes.h"

namespace {
constexpr char kTestOption[] = "_testthread";
constexpr std::int32_t kTestOptionLength = 11;

// 1 or 0 for a set option, -1 when it is absent or missing.
std::int32_t read_test_option(void* option_set, const char* name, std::int64_t length) {
  double value = 0;
  if (host_option_lookup(option_set, name, length, &value, 'N', 0) < 0) return -1;
  return value != 0 ? 1 : 0;
}

}  // namespace

bool get_thread_options(std::uint8_t* threads_on, std::int32_t* cpu_count) {
  double value = 0;
  if (host_get_numeric_option("THREADS", 7, 0, 0, 0, &value, 0, 0) != 0) {
    host_diagnostic_note("problem with global threads option");
    end_step(kStatusAfterError);
  }
  *threads_on = value != 0 ? 1 : 0;
  if (host_get_numeric_option("CPUCOUNT", 8, 0, 0, 0, &value, 0, 0) != 0) {
    host_diagnostic_note("problem with global cpucount option");
    end_step(kStatusAfterError);
  }
  *cpu_count = value >= 2147483647.0 ? 2147483647 : value <= -2147483648.0 ? -2147483647 - 1
                                                                              : static_cast<std::int32_t>(value);
  return true;
}

std::int32_t usable_processors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<std::int32_t>(std::min(hardware, 1024u)) : 1;
}

std::int32_t test_thread_option(const char* key, std::int32_t key_width) {
  void* option_set = host_session_option_set(host_closure_session_handle());
  if (option_set == nullptr) return -1;
  std::int32_t result = read_test_option(option_set, kTestOption, kTestOptionLength);
  if (key_width <= 0 || key == nullptr) return result;
  HostAllocator* secondary = module_interface()->secondary_allocator;
  const std::int32_t capacity = key_width + kTestOptionLength + 1;  // room for the NUL
  auto* name = static_cast<char*>(pool_alloc(secondary, capacity, kAllocTaggedZeroedNeverNull));
  if (name == nullptr) return result;
  host_format_text(name, capacity, "_testthread%*s", key_width, key);
  const std::int32_t keyed = read_test_option(option_set, name, static_cast<std::int64_t>(strnlen(name, capacity)));
  host_free(secondary, name, -1, 4);
  return std::max(result, keyed);
}

std::int32_t levelize_worker_count(bool requested) {
  const std::int32_t test = test_thread_option("zlev", 4);
  if (test >= 0) requested = test != 0;
  if (!requested) return 0;
  std::uint8_t threads_on = 0;
  std::int32_t cpus = 0;
  if (!get_thread_options(&threads_on, &cpus) || threads_on == 0 || cpus <= 0) return 0;
  // CPUCOUNT 1 asks for one thread: the levels are read on the step's thread, which would
  // otherwise hand the rows to workers of its own and merge their trees. The test options run
  // the workers at any CPUCOUNT.
  if (cpus < 2 && test != 1) return 0;
  // One worker per CPU: twice as many took turns on the CPUs with the step's thread, which hands
  // them the rows, and spent a third more CPU time for no shorter pass (4,000,000 rows of
  // 100,000 levels).
  return cpus;
}

std::int32_t levelize_worker_count(const PerformanceRecord* performance) {
  const bool requested = performance != nullptr && performance->thread_levelize != 0;
  return levelize_worker_count(requested);
}
