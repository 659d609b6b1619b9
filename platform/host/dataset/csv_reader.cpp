// CSV parsing into typed columns. A count of the lines bounds the rows, so that every column
// is reserved once; each row is then parsed once and its values written in place. A column
// starts numeric and, at its first value that is not a number, becomes character: the values
// of the rows before are then read again from the first record.
//
// A large text without quotes after its header is read in chunks of whole lines on the loop
// pool, by the same field scanner and number parser. A first reading writes the numbers in
// place (each chunk from the count of lines before it; the gaps that empty lines leave are
// closed after) and finds which columns are character and their longest value; a second
// reading writes the texts of the character columns into their slots. Any fault in a chunk
// sends the whole text to the single pass, so that a refused file gets the same message and
// line either way.

#include "dataset/csv_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "dataset/data_set_names.h"
#include "dataset/numeric_text.h"
#include "qor/abi/large_pages.h"
#include "qor/abi/missing_value.h"
#include "qor/host/parallel.h"

namespace qor::host::dataset {

namespace {

// Reads fields of one record at a time from the text.
class FieldScanner {
 public:
  explicit FieldScanner(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ >= text_.size(); }
  long line() const { return line_; }
  void set_line(long line) { line_ = line; }

  // Skips empty lines; false at the end of the text.
  bool skip_empty_lines() {
    while (pos_ < text_.size()) {
      if (text_[pos_] == '\n') {
        ++pos_;
        ++line_;
      } else if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        pos_ += 2;
        ++line_;
      } else {
        return true;
      }
    }
    return false;
  }

  // Reads one field into `out` (a view of the text, or of `scratch` for a quoted field with
  // doubled quotes); `last` is set when the field ends its record.
  DataSetMessage next_field(std::string_view& out, std::string& scratch, bool& last) {
    const std::size_t n = text_.size();
    if (pos_ < n && text_[pos_] == '"') {
      ++pos_;
      const std::size_t start = pos_;
      bool doubled = false;
      for (;;) {
        const std::size_t q = text_.find('"', pos_);
        if (q == std::string_view::npos) return DataSetMessage::kUnterminatedQuote;
        for (std::size_t i = pos_; i < q; ++i) {
          if (text_[i] == '\n') ++line_;
          if (text_[i] == '\0') return DataSetMessage::kNulByte;
        }
        if (q + 1 < n && text_[q + 1] == '"') {
          doubled = true;
          pos_ = q + 2;
          continue;
        }
        out = text_.substr(start, q - start);
        pos_ = q + 1;
        break;
      }
      if (doubled) {
        scratch.clear();
        for (std::size_t i = 0; i < out.size(); ++i) {
          scratch += out[i];
          if (out[i] == '"') ++i;
        }
        out = scratch;
      }
      return finish_field(last);
    }
    const std::size_t start = pos_;
    while (pos_ < n && text_[pos_] != ',' && text_[pos_] != '\n') {
      if (text_[pos_] == '"') return DataSetMessage::kQuoteInField;
      if (text_[pos_] == '\0') return DataSetMessage::kNulByte;
      ++pos_;
    }
    std::size_t stop = pos_;
    if (stop > start && (pos_ == n || text_[pos_] == '\n') && text_[stop - 1] == '\r') --stop;
    out = text_.substr(start, stop - start);
    return finish_field(last);
  }

 private:
  DataSetMessage finish_field(bool& last) {
    const std::size_t n = text_.size();
    if (pos_ < n && text_[pos_] == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') ++pos_;
    if (pos_ >= n) {
      last = true;
      return DataSetMessage::kNone;
    }
    if (text_[pos_] == ',') {
      ++pos_;
      last = false;
      return DataSetMessage::kNone;
    }
    if (text_[pos_] == '\n') {
      ++pos_;
      ++line_;
      last = true;
      return DataSetMessage::kNone;
    }
    return DataSetMessage::kQuoteInField;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  long line_ = 1;
};

// `v` cut to at most `length` bytes (a declared length), never inside a UTF-8 character.
std::string_view cut_value(std::string_view v, std::size_t length) {
  std::size_t cut = std::min(v.size(), length);
  if (cut < v.size()) {
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  }
  return v.substr(0, cut);
}

// A column while it is being read. Character values go straight into their fixed-width
// slots, one row after another, `stride` bytes each and blank-padded: the stride follows the
// longest value so far (or is the declared length, which cuts longer values), so a row is
// written once and the finished column takes the buffer as it is.
struct ColumnBuilder {
  bool character = false;
  bool forced_numeric = false;
  std::size_t declared = 0;  // declared length (0: the longest value)
  std::vector<double> numbers;
  std::vector<char> chars;
  std::size_t stride = 0;
  std::size_t count = 0;  // character values held
  std::size_t longest = 0;
  std::size_t row_bound = 0;  // at most this many rows (the capacity to reserve)
  long text_line = 0;         // the first value that is not a number: its line and text
  std::string text_value;

  void start_numbers() {
    numbers.reserve(row_bound);
    qor::abi::advise_large_pages(numbers.data(), row_bound * sizeof(double));
  }

  // Moves the values to slots of `width` bytes (blank-padded when wider). The slots of the
  // rows to come are blank already: a value is then copied into its slot.
  void restride(std::size_t width) {
    std::vector<char> wider;
    const std::size_t slots = std::max(row_bound, count + 1);
    wider.reserve(slots * width);
    qor::abi::advise_large_pages(wider.data(), wider.capacity());
    wider.resize(slots * width, ' ');
    const std::size_t kept = std::min(width, stride);
    for (std::size_t r = 0; kept > 0 && r < count; ++r) std::memcpy(wider.data() + r * width, chars.data() + r * stride, kept);
    chars.swap(wider);
    stride = width;
  }

  // The values as a column: `count` slots of `stride` bytes.
  std::vector<char> take_values() {
    chars.resize(count * stride);
    return std::move(chars);
  }

  void add_text(std::string_view v) {
    if (v.size() > longest) longest = v.size();
    if (declared > 0) {
      if (stride != declared) restride(declared);
      v = cut_value(v, declared);
    } else if (v.size() > stride) {
      // Exact while the column is small; past 1 MB a widening leaves room for more.
      const std::size_t held = count * stride;
      restride(held < (std::size_t{1} << 20) ? v.size() : std::max(v.size(), stride + stride / 2));
    }
    if ((count + 1) * stride > chars.size()) chars.resize((count + 1) * stride, ' ');
    if (!v.empty()) std::memcpy(chars.data() + count * stride, v.data(), v.size());
    ++count;
  }
};

std::string line_text(long line) { return std::to_string(line); }

constexpr std::size_t kProgressStep = std::size_t{16} << 20;

// Files from which reading warms the heap, and the heap warmed per byte of the file (at most
// kMostWarmedBytes): about what the columns and a fit of a model of a few effects take.
constexpr std::size_t kWarmingFileBytes = std::size_t{2} << 20;
constexpr std::size_t kWarmedBytesPerFileByte = 6;
constexpr std::size_t kMostWarmedBytes = std::size_t{64} << 20;

// Drops the mapped pages before `offset`: the peak memory of a read stays near the size of
// the columns instead of columns plus file.
void release_mapped_pages(const char* text, std::size_t offset) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(text);
  const std::uintptr_t end = (begin + offset) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Reads the header record into `table` (one column per name) and the folded names.
DataSetStatus read_header(FieldScanner& scan, const std::string& display_name, DataTable& table,
                          std::vector<std::string>& folded_names) {
  std::string scratch;
  std::string_view field;
  bool last = false;
  std::unordered_set<std::string> seen;  // the folded names so far
  do {
    const long line = scan.line();
    if (auto m = scan.next_field(field, scratch, last); m != DataSetMessage::kNone) {
      return data_set_error(m, {line_text(m == DataSetMessage::kNulByte ? scan.line() : line), display_name});
    }
    std::string_view name = field;
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    const std::string column_number = std::to_string(table.columns.size() + 1);
    if (!is_valid_name(name)) {
      return data_set_error(DataSetMessage::kBadVariableName, {std::string(name), column_number, display_name});
    }
    std::string folded = fold_name(name);
    if (!seen.insert(folded).second) {
      return data_set_error(DataSetMessage::kDuplicateVariable, {std::string(name), display_name});
    }
    folded_names.push_back(std::move(folded));
    Column column;
    column.name = std::string(name);
    table.columns.push_back(std::move(column));
  } while (!last);
  return {};
}

// Turns column `c` into a character column: its values of the `rows` records read so far
// are read again as text, scanning from the first record at `data_start`.
void switch_to_text(std::string_view text, std::size_t data_start, long data_line, std::size_t rows,
                    std::size_t c, ColumnBuilder& b) {
  b.character = true;
  b.numbers = {};
  FieldScanner again(text);
  again.seek(data_start);
  again.set_line(data_line);
  std::string scratch;
  std::string_view field;
  for (std::size_t r = 0; r < rows; ++r) {
    again.skip_empty_lines();
    bool last = false;
    for (std::size_t k = 0; !last; ++k) {
      again.next_field(field, scratch, last);
      if (k == c) b.add_text(field);
    }
  }
}

// At most the number of records of `text`: one per line. Eight bytes at a time: a byte of
// w ^ "\n\n..." is zero exactly where the text holds a line feed.
std::size_t count_lines(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t lines = 1;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    w ^= kOnes * '\n';
    // High bit of each byte set when the byte is not zero (no carry crosses a byte); then a
    // 1 in each zero byte, and the multiply sums the eight bytes into the top one.
    const std::uint64_t nonzero = (((w & ~kHighs) + ~kHighs) | w) & kHighs;
    const std::uint64_t zero = (~nonzero >> 7) & kOnes;
    lines += static_cast<std::size_t>((zero * kOnes) >> 56);
  }
  for (; i < text.size(); ++i) lines += text[i] == '\n';
  return lines;
}

// Moves the values of the builders into the table's typed columns and applies the
// declarations (format, label, character length).
DataSetStatus finish_columns(std::vector<ColumnBuilder>& builders, const std::vector<std::string>& folded_names,
                             const Declarations& declarations, const std::string& display_name, std::int64_t rows,
                             DataTable& table) {
  for (std::size_t c = 0; c < builders.size(); ++c) {
    Column& column = table.columns[c];
    ColumnBuilder& b = builders[c];
    const auto it = declarations.find(folded_names[c]);
    if (it != declarations.end()) {
      column.format = it->second.format;
      column.label = it->second.label;
      const bool character_format = column.format.kind == FormatKind::kCharacter;
      if (column.format.kind != FormatKind::kNone && character_format != b.character) {
        return data_set_error(DataSetMessage::kFormatMismatch,
                              {format_text(column.format), b.character ? "character" : "numeric", column.name, display_name});
      }
    }
    if (!b.character) {
      column.type = ColumnType::kNumeric;
      column.length = 8;
      column.numbers = std::move(b.numbers);
      continue;
    }
    column.type = ColumnType::kCharacter;
    column.first_text_line = b.text_line;
    column.first_text = std::move(b.text_value);
    std::size_t length = b.longest == 0 ? 1 : b.longest;
    if (b.declared > 0) length = b.declared;
    column.length = static_cast<int>(length);
    if (b.stride != length) b.restride(length);
    column.chars = b.take_values();
  }
  table.rows = rows;
  return {};
}

// The first fault met in the records: its message, the line it names, and what the message
// quotes besides (the field that is not a number and its column, the fields counted).
struct RecordFault {
  DataSetMessage message = DataSetMessage::kNone;
  long line = 0;
  std::string field;
  std::size_t column = 0;
  std::size_t fields = 0;
};

// Reads the records of `scan`, from its position to the end of its text `text`, into
// `builders` and counts them in `rows`; false at the first fault. A column that turns
// character reads its earlier values again from `first_record` (of line `first_line`).
bool read_records(std::string_view text, FieldScanner& scan, std::size_t first_record, long first_line,
                  std::vector<ColumnBuilder>& builders, std::size_t& rows, RecordFault& fault,
                  ParseProgress progress) {
  const std::size_t width = builders.size();
  std::size_t reported = 0;
  std::string scratch;
  std::string_view field;
  bool last = false;
  while (scan.skip_empty_lines()) {
    const long line = scan.line();
    std::size_t c = 0;
    do {
      if (auto m = scan.next_field(field, scratch, last); m != DataSetMessage::kNone) {
        // A NUL byte is named by its own line; the other faults by the line the record starts on.
        fault.message = m;
        fault.line = m == DataSetMessage::kNulByte ? scan.line() : line;
        return false;
      }
      if (c < width) {
        ColumnBuilder& b = builders[c];
        double value = 0;
        if (b.character) {
          b.add_text(field);
        } else if (parse_numeric_field(field, value) != NumericField::kText) {
          b.numbers.push_back(value);
        } else if (b.forced_numeric) {
          fault.message = DataSetMessage::kNotNumeric;
          fault.line = line;
          fault.field = std::string(field);
          fault.column = c;
          return false;
        } else {
          switch_to_text(text, first_record, first_line, rows, c, b);
          b.text_line = line;
          b.text_value = std::string(field);
          b.add_text(field);
        }
      }
      ++c;
    } while (!last);
    if (c != width) {
      fault.message = DataSetMessage::kWrongFieldCount;
      fault.line = line;
      fault.fields = c;
      return false;
    }
    ++rows;
    if (progress != nullptr && scan.position() - reported >= kProgressStep) {
      reported = scan.position();
      progress(text.data(), reported);
    }
  }
  return true;
}

// A number a fit can hold: finite, and with a finite square (sums of squares and cross
// products are formed from every value). Missing values pass.
constexpr double kLargestNumber = 1.3407807929942596e154;  // the square root of the largest double

bool usable_number(double v) { return std::isnan(v) ? is_missing(v) : std::fabs(v) <= kLargestNumber; }

// The first value of a numeric column that is not a usable number: its column and row, or
// false when there is none.
bool find_unusable_number(const std::vector<ColumnBuilder>& builders, std::size_t rows, std::size_t& column,
                          std::size_t& row) {
  bool found = false;
  for (std::size_t c = 0; c < builders.size(); ++c) {
    const ColumnBuilder& b = builders[c];
    if (b.character) continue;
    const std::size_t n = std::min(rows, b.numbers.size());
    const std::size_t limit = found ? row : n;
    for (std::size_t r = 0; r < limit; ++r) {
      if (!usable_number(b.numbers[r])) {
        column = c;
        row = r;
        found = true;
        break;
      }
    }
  }
  return found;
}

// The line on which record `row` (from 0) starts, and its field `column`, read again from the
// first record at `data_start` (of line `data_line`).
long line_of_field(std::string_view text, std::size_t data_start, long data_line, std::size_t row, std::size_t column,
                   std::string& value) {
  FieldScanner again(text);
  again.seek(data_start);
  again.set_line(data_line);
  std::string scratch;
  std::string_view field;
  for (std::size_t r = 0;; ++r) {
    if (!again.skip_empty_lines()) return again.line();
    const long line = again.line();
    bool last = false;
    for (std::size_t k = 0; !last; ++k) {
      again.next_field(field, scratch, last);
      if (r == row && k == column) value = std::string(field);
    }
    if (r == row) return line;
  }
}

// Builders for the columns, with their declared lengths and types, each for at most
// `row_bound` rows.
std::vector<ColumnBuilder> start_builders(const std::vector<std::string>& folded_names,
                                          const Declarations& declarations, std::size_t row_bound) {
  std::vector<ColumnBuilder> builders(folded_names.size());
  for (std::size_t c = 0; c < builders.size(); ++c) {
    ColumnBuilder& b = builders[c];
    b.row_bound = row_bound;
    const auto it = declarations.find(folded_names[c]);
    if (it != declarations.end()) {
      if (it->second.length > 0) b.declared = static_cast<std::size_t>(it->second.length);
      if (it->second.has_type) {
        b.character = it->second.type == ColumnType::kCharacter;
        b.forced_numeric = !b.character;
      }
    }
    if (!b.character) b.start_numbers();
  }
  return builders;
}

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

}  // namespace

DataSetStatus parse_csv_text(std::string_view text, const std::string& display_name,
                             const Declarations& declarations, DataTable& out, ParseProgress progress,
                             const ChunkedParse& chunked) {
  if (chunked.chunks_read != nullptr) *chunked.chunks_read = 0;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  FieldScanner scan(text);
  if (!scan.skip_empty_lines()) return data_set_error(DataSetMessage::kEmptyFile, {display_name});
  DataTable table;
  std::vector<std::string> folded_names;
  if (auto s = read_header(scan, display_name, table, folded_names); !s.ok()) return s;

  const std::size_t data_start = scan.position();
  const long data_line = scan.line();
  std::vector<ColumnBuilder> builders;
  std::size_t rows_read = 0;
  if (!read_records_chunked(text, data_start, data_line, folded_names, declarations, chunked, progress, builders, rows_read)) {
    builders = start_builders(folded_names, declarations, count_lines(text.substr(data_start)));
    rows_read = 0;
    RecordFault fault;
    if (!read_records(text, scan, data_start, data_line, builders, rows_read, fault, progress)) {
      const std::string line = line_text(fault.line);
      switch (fault.message) {
        case DataSetMessage::kNotNumeric:
          return data_set_error(fault.message, {fault.field, line, display_name, table.columns[fault.column].name});
        case DataSetMessage::kWrongFieldCount:
          return data_set_error(fault.message, {line, display_name, std::to_string(fault.fields),
                                                std::to_string(builders.size())});
        default:
          return data_set_error(fault.message, {line, display_name});
      }
    }
  }

  // A value that is not finite, or whose square is not, cannot enter a fit: the data set is
  // refused where it is read, naming the value, its variable and its line.
  if (std::size_t column = 0, row = 0; find_unusable_number(builders, rows_read, column, row)) {
    std::string value;
    const long line = line_of_field(text, data_start, data_line, row, column, value);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    return data_set_error(DataSetMessage::kUnusableNumber,
                          {value, table.columns[column].name, line_text(line), display_name});
  }

  const auto rows = static_cast<std::int64_t>(rows_read);
  if (auto s = finish_columns(builders, folded_names, declarations, display_name, rows, table); !s.ok()) return s;
  out = std::move(table);
  return {};
}

namespace {
struct MappedFile {
  std::size_t size;
  void operator()(void* map) const { ::munmap(map, size); }
};
}  // namespace

DataSetStatus read_csv_file(const std::filesystem::path& path, const std::string& display_name,
                            const Declarations& declarations, DataTable& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data_set_error(DataSetMessage::kMissingFile, {display_name, path.string(), std::strerror(errno)});
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return data_set_error(DataSetMessage::kMissingFile, {display_name, path.string(), "not a regular file"});
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    return data_set_error(DataSetMessage::kEmptyFile, {display_name});
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    // No address space left for the file: exhausted memory, reported as such by the step.
    if (errno == ENOMEM) throw std::bad_alloc();
    return data_set_error(DataSetMessage::kMissingFile, {display_name, path.string(), std::strerror(errno)});
  }
  ::madvise(map, size, MADV_SEQUENTIAL);
  // The columns of a large file and what the step builds from them fill the heap: its pages are
  // faulted in on another thread meanwhile. The file is mapped and the loop threads started
  // first, since both wait while the warming holds the memory map.
  if (size >= kWarmingFileBytes) {
    start_loop_threads();
    warm_heap(std::min(kMostWarmedBytes, size * kWarmedBytesPerFileByte));
  }
  // Unmapped however the reading ends (memory can run out while the columns grow).
  const std::unique_ptr<void, MappedFile> mapped(map, MappedFile{size});
  return parse_csv_text(std::string_view(static_cast<const char*>(map), size), display_name, declarations, out,
                        &release_mapped_pages);
}

}  // namespace qor::host::dataset
