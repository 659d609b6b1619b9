// The level pass on worker threads: the step's thread hands ranges of rows to idle workers,
// which read their rows' stored values through the host's block read, test them and format
// each value with their own format instances, collecting levels into trees of their own;
// after the last row the trees are merged in worker order into the reader's. Where the rows
// cannot be read that way (a reader or read routines of the data set's own), the step's
// thread reads and tests every row and hands chunks of their stored values out instead.
#pragma once

#include <cstdint>

#include "levelize/level_pass.h"

// Runs the pass on `workers` threads. true when the reader holds the merged levels; false
// when the threads could not be set up (nothing reported), when the first range of rows
// says the group has a level every few rows (nothing reported, the context's `threaded`
// cleared: the workers would repeat most levels) or a worker failed (messages issued, the design's worst
// severity raised to 1012, the context's `threaded` cleared): the caller then runs the
// serial pass.
bool levelize_rows_threaded(LevelReader* reader, std::int32_t workers);

// The rows of the current BY group when they can be read through the host's block read (the
// data set is read by the host with the context's own read closures, and the frequency
// variable, if any, is the context's); -1 otherwise.
std::int64_t block_readable_rows(const LevelizationContext& c, const DesignDescription& d);

// Test hooks: the rows per chunk (0: the chunk-size rule decides), whether workers may read
// their rows themselves (true by default), the probe's least rows, and an observer told of every chunk handed out
// (worker index, row sequence numbers of its rows: every row of a range a worker reads, the
// rows that passed the tests when the step's thread reads them).
void set_level_chunk_rows(std::int32_t rows);
void set_level_block_reads(bool allowed);
// The least kept rows of the first range that decide whether levels are too many for the
// workers (4096 by default; 0: never decided, the workers always go on).
void set_level_probe_rows(std::int32_t rows);
using ChunkObserver = void (*)(std::int32_t worker, const std::int64_t* sequences, std::int32_t count);
void set_level_chunk_observer(ChunkObserver observer);
