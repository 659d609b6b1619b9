// Sizing and reporting rules of the threaded levelization: how many buffered rows each
// worker's chunk holds, and which catalog-174 message a stopped or failed worker gives.
#pragma once

#include <cstdint>

struct ChunkSizeInputs {
  std::int64_t observations;    // as the host reports them; below 1 when unknown
  std::int64_t memory_units;    // available memory in units of 256 bytes
  std::int32_t threads;         // T
  std::int32_t record_size;     // bytes of one buffered row
  std::int32_t class_count;     // CLASS variables (flag bytes per row with a row hook)
  bool row_hook;
  bool reread_options;          // the pool reads the thread options at every set-up
  std::int32_t previous;        // rows per chunk of the last set-up, 0 when none
};

// Rows per chunk: aims at two chunks per worker (four from 200000 observations on), with
// all chunks within a fifth of the memory and at least 20 rows; a kept size only shrinks
// to fit the memory. 0 when threads or the record size are not positive.
std::int32_t rows_per_chunk(const ChunkSizeInputs& in);

// Rows per chunk of the combination pass: the level pass's rows per chunk, lowered so that
// the chunks of all workers (threads x stride x rows) stay within 102/256 of the memory:
// then 102 x memory units / (threads x stride), truncated. 0 when threads or stride are not
// positive.
std::int32_t combination_chunk_rows(std::int32_t rows_per_chunk, std::int64_t memory_units, std::int32_t threads,
                                    std::int32_t stride);

// The message of catalog 174 for a worker whose trap code is t (abort code + 1): 43 to 51
// for t = 1 to 9, 52, 53, 54 for 11, 12, 13, and 55 otherwise (10 included).
std::int32_t trap_message_code(std::int32_t trap_code);

// The message of catalog 174 for a worker that reported a failure with this status:
// 56 for a failed chunk, 55 for anything else.
std::int32_t failure_message_code(std::uint32_t done_status);
