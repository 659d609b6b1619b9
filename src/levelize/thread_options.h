// The host's THREADS and CPUCOUNT system options, read for the threaded levelization and
// the threaded projections of the Type III hypotheses.
#pragma once

#include <cstdint>

// threads_on := 1 when THREADS is on, else 0; cpu_count := CPUCOUNT. A failed read writes a
// diagnostic note and ends the step with status 1012.
void get_thread_options(std::uint8_t* threads_on, std::int32_t* cpu_count);
