// The chunked reading of the CSV reader (see csv_chunked_read.h). A first reading writes the
// numbers in place (each chunk from the count of lines before it; the gaps that empty lines
// leave are closed after) and finds which columns are character and their longest value; a
// second reading writes the texts of the character columns into their slots. Any fault in a
// chunk sends the whole text to the single pass, so that a refused file gets the same message
// and line either way.
#include "dataset/csv_chunked_read.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "dataset/numeric_text.h"
#include "qor/abi/large_pages.h"
#include "qor/host/parallel.h"

namespace qor::host::dataset {

namespace {

// One column of a chunk while it is read: its numbers while it is numeric (written in place
// in the table's column, from the chunk's first line), the length of its longest value.
struct ChunkColumn {
  double* numbers = nullptr;
  std::size_t count = 0;
  std::size_t longest = 0;
  bool character = false;
  long text_line = 0;          // the first value that is not a number: its line in the chunk
  std::string_view text_value;  // and its text (a chunk has no quotes: a view of the text)
};

// One chunk of the records: whole lines.
struct Chunk {
  std::string_view text;
  std::size_t line_bound = 0;   // at most this many records
  std::size_t first_line = 0;   // the bounds of the chunks before
  std::size_t rows = 0;
  std::size_t first_row = 0;  // of the table
  std::vector<ChunkColumn> columns;
};

// Cuts `records` into about `pieces` chunks that end at line feeds.
std::vector<Chunk> cut_chunks(std::string_view records, std::size_t pieces) {
  std::vector<Chunk> chunks;
  std::size_t begin = 0;
  for (std::size_t k = 1; k < pieces && begin < records.size(); ++k) {
    const std::size_t target = std::max(begin, records.size() / pieces * k + records.size() % pieces * k / pieces);
    const void* feed = std::memchr(records.data() + target, '\n', records.size() - target);
    if (feed == nullptr) break;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(feed) - records.data()) + 1;
    if (end >= records.size()) break;
    chunks.emplace_back().text = records.substr(begin, end - begin);
    begin = end;
  }
  chunks.emplace_back().text = records.substr(begin);
  return chunks;
}

// Reads the records of `chunk`: the numbers of each column while it is numeric, the length of
// its longest value. False at a fault of any kind (the single pass then names it). `columns`
// holds the declared types.
bool scan_chunk(Chunk& chunk, const std::vector<ColumnBuilder>& columns) {
  const std::size_t width = columns.size();
  FieldScanner scan(chunk.text);
  std::string scratch;
  std::string_view field;
  bool last = false;
  while (scan.skip_empty_lines()) {
    std::size_t c = 0;
    do {
      if (scan.next_field(field, scratch, last) != DataSetMessage::kNone) return false;
      if (c < width) {
        ChunkColumn& column = chunk.columns[c];
        column.longest = std::max(column.longest, field.size());
        double value = 0;
        if (!column.character) {
          if (parse_numeric_field(field, value) != NumericField::kText) {
            column.numbers[column.count++] = value;
          } else if (columns[c].forced_numeric) {
            return false;
          } else {
            column.character = true;
            column.text_line = scan.line();
            column.text_value = field;
          }
        }
      }
      ++c;
    } while (!last);
    if (c != width) return false;
    ++chunk.rows;
  }
  return true;
}

// Writes the values of the character columns of `chunk` (read before by scan_chunk) into
// their slots of the table's columns `out`.
void write_chunk_texts(const Chunk& chunk, std::vector<ColumnBuilder>& out) {
  FieldScanner scan(chunk.text);
  std::string scratch;
  std::string_view field;
  bool last = false;
  for (std::size_t row = chunk.first_row; scan.skip_empty_lines(); ++row) {
    std::size_t c = 0;
    do {
      scan.next_field(field, scratch, last);
      ColumnBuilder& b = out[c];
      if (b.character) {
        const std::string_view v = b.declared > 0 ? cut_value(field, b.declared) : field;
        if (!v.empty()) std::memcpy(b.chars.data() + row * b.stride, v.data(), v.size());
      }
      ++c;
    } while (!last);
  }
}

// Tells `progress` how far the text is read as chunks end, in any order: up to the end of
// the first chunk not yet ended.
class ReadChunks {
 public:
  ReadChunks(std::string_view text, const std::vector<Chunk>& chunks, ParseProgress progress)
      : text_(text), chunks_(chunks), progress_(progress), ended_(chunks.size(), 0) {}

  void end(std::size_t k) {
    if (progress_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ended_[k] = 1;
    const std::size_t before = first_open_;
    while (first_open_ < ended_.size() && ended_[first_open_] != 0) ++first_open_;
    if (first_open_ > before) {
      const std::string_view last = chunks_[first_open_ - 1].text;
      progress_(text_.data(), static_cast<std::size_t>(last.data() + last.size() - text_.data()));
    }
  }

 private:
  std::string_view text_;
  const std::vector<Chunk>& chunks_;
  ParseProgress progress_;
  std::mutex mutex_;
  std::vector<char> ended_;
  std::size_t first_open_ = 0;
};

}  // namespace

bool read_records_chunked(std::string_view text, std::size_t data_start, long data_line, const std::vector<std::string>& folded_names,
                          const Declarations& declarations, const ChunkedParse& chunked, ParseProgress progress,
                          std::vector<ColumnBuilder>& builders, std::size_t& rows) {
  const std::string_view records = text.substr(data_start);
  if (records.empty() || records.size() < chunked.min_bytes || folded_names.empty()) return false;
  const int threads = chunked.threads > 0 ? chunked.threads : loop_threads();
  if (threads < 2) return false;
  std::vector<Chunk> chunks =
      cut_chunks(records, static_cast<std::size_t>(threads) * static_cast<std::size_t>(std::max(chunked.chunks_per_thread, 1)));
  if (chunks.size() < 2) return false;
  const auto count = static_cast<std::int64_t>(chunks.size());

  // The lines of each chunk bound its records (a chunk but the last ends with a line feed). A
  // quoted field may hold a line feed, and a chunk may then begin inside it: a quote leaves the
  // text to the single pass.
  std::atomic<bool> failed{false};
  auto measure = [&](std::int64_t begin, std::int64_t end, int) {
    for (auto k = static_cast<std::size_t>(begin); k < static_cast<std::size_t>(end); ++k) {
      Chunk& chunk = chunks[k];
      if (std::memchr(chunk.text.data(), '"', chunk.text.size()) != nullptr) failed.store(true, std::memory_order_relaxed);
      chunk.line_bound = count_lines(chunk.text) - (k + 1 < chunks.size() ? 1 : 0);
    }
  };
  parallel_for(count, 1, threads, measure);
  if (failed.load()) return false;
  std::size_t line_bound = 0;
  for (Chunk& chunk : chunks) {
    chunk.first_line = line_bound;
    line_bound += chunk.line_bound;
  }

  // A column whose first value is not a number is character (or the text is refused); the
  // others get their numbers' column now, each chunk writing from its first line.
  const std::size_t width = folded_names.size();
  std::vector<ColumnBuilder> out = start_builders(folded_names, declarations, 0);
  std::vector<char> text_first(width, 0);
  {
    FieldScanner scan(chunks.front().text);
    std::string scratch;
    std::string_view field;
    bool last = false;
    if (!scan.skip_empty_lines()) return false;
    std::size_t c = 0;
    do {
      if (scan.next_field(field, scratch, last) != DataSetMessage::kNone) return false;
      double value = 0;
      if (c < width && parse_numeric_field(field, value) == NumericField::kText) {
        if (out[c].forced_numeric) return false;
        text_first[c] = 1;
        out[c].text_line = data_line + scan.line() - 1;
        out[c].text_value = std::string(field);
      }
      ++c;
    } while (!last);
    if (c != width) return false;
  }
  for (std::size_t c = 0; c < width; ++c) {
    ColumnBuilder& b = out[c];
    if (b.character || text_first[c] != 0) continue;
    b.numbers.reserve(line_bound);
    qor::abi::advise_large_pages(b.numbers.data(), line_bound * sizeof(double));
    b.numbers.resize(line_bound);
  }
  for (Chunk& chunk : chunks) {
    chunk.columns.resize(width);
    for (std::size_t c = 0; c < width; ++c) {
      ChunkColumn& column = chunk.columns[c];
      column.character = out[c].character || text_first[c] != 0;
      if (!column.character) column.numbers = out[c].numbers.data() + chunk.first_line;
    }
  }
  // Without a character column the text is read once: its pages may go as the chunks end
  // (a column that turns character later reads them again, as in the single pass).
  bool numbers_only = true;
  for (const ChunkColumn& column : chunks.front().columns) numbers_only = numbers_only && !column.character;
  ReadChunks scanned(text, chunks, numbers_only ? progress : nullptr);
  auto scan = [&](std::int64_t begin, std::int64_t end, int) {
    for (auto k = static_cast<std::size_t>(begin); k < static_cast<std::size_t>(end); ++k) {
      if (failed.load(std::memory_order_relaxed)) return;
      if (!scan_chunk(chunks[k], out)) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      scanned.end(k);
    }
  };
  parallel_for(count, 1, threads, scan);
  if (failed.load()) return false;

  // A column that is character in any chunk is character in all; its values are then
  // written by a second reading of the chunks, into slots of the longest value's width. The
  // numbers of a numeric column close the gaps that empty lines left after each chunk's.
  rows = 0;
  for (Chunk& chunk : chunks) {
    chunk.first_row = rows;
    rows += chunk.rows;
  }
  bool any_character = false;
  for (std::size_t c = 0; c < width; ++c) {
    ColumnBuilder& b = out[c];
    for (const Chunk& chunk : chunks) {
      const ChunkColumn& column = chunk.columns[c];
      if (b.text_line == 0 && column.text_line != 0) {
        b.text_line = data_line + static_cast<long>(chunk.first_line) + column.text_line - 1;
        b.text_value = std::string(column.text_value);
      }
      b.character = b.character || column.character;
      b.longest = std::max(b.longest, column.longest);
    }
    if (!b.character) {
      for (const Chunk& chunk : chunks) {
        if (chunk.first_row != chunk.first_line && chunk.rows > 0) {
          std::memmove(b.numbers.data() + chunk.first_row, b.numbers.data() + chunk.first_line, chunk.rows * sizeof(double));
        }
      }
      b.numbers.resize(rows);
      continue;
    }
    any_character = true;
    b.numbers = {};
    b.stride = b.declared > 0 ? b.declared : std::max<std::size_t>(b.longest, 1);
    b.count = rows;
    b.chars.reserve(rows * b.stride);
    qor::abi::advise_large_pages(b.chars.data(), rows * b.stride);
    b.chars.resize(rows * b.stride, ' ');
  }
  if (any_character) {
    ReadChunks written(text, chunks, progress);
    auto write = [&](std::int64_t begin, std::int64_t end, int) {
      for (auto k = static_cast<std::size_t>(begin); k < static_cast<std::size_t>(end); ++k) {
        write_chunk_texts(chunks[k], out);
        written.end(k);
      }
    };
    parallel_for(count, 1, threads, write);
  } else if (progress != nullptr) {
    progress(text.data(), text.size());
  }
  builders = std::move(out);
  if (chunked.chunks_read != nullptr) *chunked.chunks_read = static_cast<int>(chunks.size());
  return true;
}

}  // namespace qor::host::dataset
