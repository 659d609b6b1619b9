// Reading the records of a large CSV text in chunks of whole lines on the host's loop pool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/csv_columns.h"
#include "dataset/csv_reader.h"

namespace qor::host::dataset {

// Reads the records `text.substr(data_start)` in chunks on the loop pool into `builders`
// (ready for finish_columns) and counts them in `rows`. False, with nothing read, when the
// single pass must read them: a short text, one thread, a quote, a fault in any chunk.
//
// Memory is allocated on the caller's thread only, and about as much as by the single pass:
// a block from malloc on a pool thread would stay in that thread's arena when freed, where
// the steps after the read (on the caller's thread) never reuse it. A column numeric in the
// first record that turns character later has had its numbers' column for nothing.
bool read_records_chunked(std::string_view text, std::size_t data_start, long data_line, const std::vector<std::string>& folded_names,
                          const Declarations& declarations, const ChunkedParse& chunked, ParseProgress progress,
                          std::vector<ColumnBuilder>& builders, std::size_t& rows);

}  // namespace qor::host::dataset
