// The module's side of a host sort: run_sort_request turns the request's routines into host
// closures, runs the host's sort service and frees every closure it made. The caller fills
// the SortRequest (qor/abi/sort_request.h) and positions both utility files at their start.
#pragma once

#include <cstdint>

#include "qor/abi/sort_request.h"

// Runs the sort described by `request`; the result of host_run_sort (negative on failure).
// On return every closure field of the request is null.
std::int32_t run_sort_request(SortRequest* request);

// The driver the host calls through the request's driver_closure, with the address of the
// request's input field: runs the start routine, then makes a closure of every
// record routine. Returns the start routine's result.
std::int64_t bind_sort_request_routines(void* input_field, std::int64_t a, std::int64_t b, std::int64_t c);
