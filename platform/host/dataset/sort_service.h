// The host's sort service: reads fixed-length records from one utility file and writes them,
// stably ordered by an 8-byte double key, to another. Before sorting it calls the request's
// driver closure (which binds the record routines) and then each record routine's closure.
#pragma once

#include <cstdint>

#include "qor/abi/sort_request.h"

namespace qor::host::dataset {

class BufferedRecordFile;

// How the service calls a closure that the module made; the closure service supplies it.
using SortClosureCaller = std::int64_t (*)(void* closure, void* input_field, std::int64_t a, std::int64_t b,
                                           std::int64_t c);

// How the service finds the BufferedRecordFile behind a handle of the request.
using SortFileResolver = BufferedRecordFile* (*)(void* handle);

struct SortServiceHooks {
  SortClosureCaller call_closure = nullptr;
  SortFileResolver resolve_file = nullptr;
};

// Runs the request: 0 on success, negative on failure (nothing is written to the output then).
std::int32_t run_sort(SortRequest* request, const SortServiceHooks& hooks);

// The host's start routine placed at the request's +0x00: checks the input description.
std::int64_t sort_start_routine(void* input_field, std::int64_t a, std::int64_t b, std::int64_t c);

// The host's record routines placed by the module; the stand-in's sort needs no per-record
// work from them and they return 0.
std::int64_t sort_record_routine(void* input_field, std::int64_t a, std::int64_t b, std::int64_t c);

}  // namespace qor::host::dataset
