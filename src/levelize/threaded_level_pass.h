// The level pass on worker threads: the step's thread reads and tests the rows and hands
// chunks of their values to idle workers, each worker collects levels into trees of its
// own, and after the last row the trees are merged in worker order into the reader's.
#pragma once

#include <cstdint>

#include "levelize/level_pass.h"

// Runs the pass on `workers` threads. true when the reader holds the merged levels; false
// when the threads could not be set up (nothing reported) or a worker failed (messages
// issued, the design's worst severity raised to 1012): the caller then runs the serial pass.
bool levelize_rows_threaded(LevelReader* reader, std::int32_t workers);

// Test hooks: the rows per chunk (0: the chunk-size rule decides), and the level entry of
// the workers that fails (1: the first one; 0: none).
void set_level_chunk_rows(std::int32_t rows);
void set_level_worker_fault(std::int32_t nth_entry);
