// The level pass on worker threads: the step's thread reads and tests the rows and hands
// chunks of their stored values to idle workers; each worker formats the values with its own
// format instances and collects levels into trees of its own; after the last row the trees
// are merged in worker order into the reader's.
#pragma once

#include <cstdint>

#include "levelize/level_pass.h"

// Runs the pass on `workers` threads. true when the reader holds the merged levels; false
// when the threads could not be set up (nothing reported) or a worker failed (messages
// issued, the design's worst severity raised to 1012, the context's `threaded` cleared):
// the caller then runs the serial pass.
bool levelize_rows_threaded(LevelReader* reader, std::int32_t workers);

// Test hooks: the rows per chunk (0: the chunk-size rule decides), and an observer told of
// every chunk handed out (worker index, row sequence numbers of its rows).
void set_level_chunk_rows(std::int32_t rows);
using ChunkObserver = void (*)(std::int32_t worker, const std::int64_t* sequences, std::int32_t count);
void set_level_chunk_observer(ChunkObserver observer);
