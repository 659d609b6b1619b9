// Whether the levelization passes run on host threads, and on how many: the host system
// options THREADS and CPUCOUNT, the PERFORMANCE THREADLEVELIZE request and the session's
// test options "_testthread" and "_testthread" followed by a pass name.
#pragma once

#include <cstdint>

struct PerformanceRecord;

// Reads THREADS (on when non-zero) and CPUCOUNT (truncated). false after a failed read:
// the diagnostic note is written and the step status raised to 1012.
bool get_thread_options(std::uint8_t* threads_on, std::int32_t* cpu_count);

// The processors the process may run on (its affinity mask; the machine's hardware threads
// when the mask cannot be read), at least 1: a pass never runs more threads than these.
std::int32_t usable_processors();

// 1 or 0 from "_testthread" and from "_testthread" followed by the first `key_width`
// bytes of `key` (the larger when both are set); -1 when neither is set.
std::int32_t test_thread_option(const char* key, std::int32_t key_width);

// Workers of the threaded levelization: CPUCOUNT when threads are asked for (by
// `requested`, unless the test options say otherwise), THREADS is on and CPUCOUNT is at least
// 2 (positive when a test option asks); else 0, meaning the serial passes.
std::int32_t levelize_worker_count(bool requested);

// The same for a procedure step: the request is THREADLEVELIZE in the step's PERFORMANCE
// statement (null: none). The BY-group set-up stores the result in the levelization
// context's `threaded`.
std::int32_t levelize_worker_count(const PerformanceRecord* performance);
