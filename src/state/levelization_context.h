// The levelization context: one per procedure step, embedded in the group's work. It
// holds the input data set's record views, the variable references the statement readers
// set, the design being levelized or indexed, and the per-row buffers that row indexing fills.
#pragma once

#include <cstdint>

#include "qor/abi/host_interface.h"

struct LevelizationContext;
struct DesignDescription;
struct VariableRecord;

// A routine of the module kept with the host closure made for it: the host accounts for the
// closure, the module calls the routine directly.
template <typename Fn>
struct ContextClosure {
  void* host_closure;  // from host_make_closure; null when the slot is empty
  Fn routine;
};

using BeginPassRoutine = int (*)(LevelizationContext* context);
using NextRowRoutine = int (*)(LevelizationContext* context);
using FetchRoutine = int (*)(LevelizationContext* context, const char* letters, void** buffers);
using RowTestRoutine = int (*)(LevelizationContext* context, void* buffer);

// The input data set and its record views (formatted, raw, and numbers: the raw view without
// the CLASS values, for rows whose levels are stored), built on first use and kept across BY
// groups; the BY group's memory pool.
struct DataSetAccess {
  void* data_set;               // host data-set handle (starts with DataSetReaderHeader)
  void* formatted_view;
  void* raw_view;
  unsigned char* formatted_row;  // row buffer of the formatted view
  unsigned char* raw_row;        // row buffer of the raw view
  std::int32_t formatted_size;   // bytes of a formatted record
  std::int32_t raw_size;
  void* numbers_view;            // the raw view without the CLASS variables' values
  unsigned char* numbers_row;
  std::int32_t numbers_size;
  HostAllocator* group_pool;     // every per-group allocation comes from it
  std::int32_t group_number;     // BY groups set up so far in the step
};

// State of the least-squares service that the levelization keeps for it.
struct LeastSquaresService {
  ContextClosure<RowTestRoutine> fetch_responses;  // fetch_and_test_responses
  ContextClosure<RowTestRoutine> fetch_weight;     // fetch_and_test_weight
  void* service_closures[6];
  std::int32_t response_count;
  double* response_buffer;
  void* cache_list;
  std::int32_t equation_count;   // design columns in the crossproducts
  std::uint8_t option_flags;     // bit 0 sweep in place, bit 1 apply the tolerance floor
  double tolerance_floor;
  double weight_threshold;       // a weight not above it counts as 0
  std::int64_t rows_accumulated;  // rows the last crossproducts pass added
};

struct LevelizePool;
class RowLevelStore;

struct LevelizationContext {
  DataSetAccess* data_access;       // null when the step has no input data set yet
  std::int32_t response_count;
  VariableRecord* responses;        // one per response
  VariableRecord* weights;          // the WEIGHT variable or null
  VariableRecord* frequency;        // no statement of this procedure sets it
  VariableRecord* extra_a;          // single numeric variables with a value cell each
  VariableRecord* extra_b;
  VariableRecord* extra_c;
  std::int32_t weight_count;        // 1 when weights is set
  DesignDescription* design;        // the design being levelized or indexed
  LevelizePool* pool;               // workers of the threaded passes (levelize_pool.h); null until used
  std::int32_t largest_level_count;
  // After a level pass without a complete row: the variable of the model whose every value is
  // missing (a CLASS variable's design position, or class_count + a continuous variable's);
  // -1 when none is, or the pass cannot tell.
  std::int32_t empty_variable;
  std::int32_t* row_levels;         // level index per CLASS variable; -1 unknown
  std::int32_t** response_level_slots;  // row_levels entry of a response that is CLASS
  double* row_continuous;           // continuous values of the current observation
  double* coding_row;               // largest_level_count doubles
  LeastSquaresService least_squares;
  char** class_value_buffers;       // formatted value per CLASS variable
  std::int32_t threaded;            // workers of the threaded passes (levelize_worker_count); 0 serial
  std::uint8_t formatted_wanted;
  ContextClosure<BeginPassRoutine> begin_closure;
  ContextClosure<NextRowRoutine> next_row_closure;
  ContextClosure<FetchRoutine> fetch_closure;
  void* hook_closures[3];           // optional per-row hooks; never installed
  RowLevelStore* row_level_store;   // each row's levels from the level pass; null until one runs
  std::int64_t row_ordinal;         // row of the current pass (0-based) read through read_next_row
};
