// Per-worker formatting of CLASS values: every worker of the threaded level pass gets its
// own host format instance ("zqefmt") per CLASS variable, so no formatter state is shared
// between threads. The pool is made and destroyed on the step's thread.
#pragma once

#include <cstdint>

#include "qor/abi/dataset.h"
#include "qor/abi/host_interface.h"

struct FormatPool;

// One worker's formatting slot: the value to format goes in, the text comes out.
struct ThreadFormatter {
  char* output;                  // largest display width bytes
  std::int32_t output_length;    // 0 when nothing was formatted
  double number;                 // numeric input
  const char* text;              // character input and its length
  std::int32_t text_length;
  FormatInstance** instances;    // one per variable
  FormatPool* owner;
};

struct FormatPool {
  std::int64_t encoding;         // the session's encoding, as the host configuration gives it
  std::int32_t thread_count;
  std::int32_t variable_count;
  std::int32_t largest_display_width;
  std::int32_t* display_widths;  // per variable
  std::uint32_t* variable_numbers;
  void* data_set;
  HostNamedPool* memory;         // "Format pool": every array and buffer of the pool
  HostExtension* extension;      // "zqefmt"
  ThreadFormatter* formatters;   // one per thread
};

// Status of create_format_pool.
enum : std::int32_t {
  kFormatPoolMade = 0,
  kFormatPoolFailed = 1,       // memory, the extension or a format instance
  kFormatPoolBadArguments = 2,
  kFormatPoolNoEncoding = 3,   // the session encoding could not be read
};

// Format instances for `count` variables (data-set variable numbers, each formatted at
// its display width) on `threads` workers. Null with the status on failure.
FormatPool* create_format_pool(void* data_set, const std::uint32_t* variable_numbers,
                               const std::int32_t* display_widths, std::int32_t count,
                               std::int32_t threads, std::int32_t* status);

// Releases every instance, declares the variables again and clears *pool.
void destroy_format_pool(FormatPool** pool);

// Formats the slot's input as variable j at the variable's display width: 0 done; 1 no
// owning pool; 2 j outside the variables; 3 nothing formatted; 4 the instance asks for a
// transcoding this host does not offer.
std::int32_t format_class_value(ThreadFormatter* slot, std::int32_t j);
