// CSV parsing into typed columns. A count of the lines bounds the rows, so that every column
// is reserved once; each row is then parsed once and its values written in place. A column
// starts numeric and, at its first value that is not a number, becomes character: the values
// of the rows before are then read again from the first record.
//
// A large text without quotes after its header is read in chunks of whole lines on the loop
// pool, by the same field scanner and number parser (csv_chunked_read.h). The fields are
// scanned by csv_text.h, the columns built by csv_columns.h.

#include "dataset/csv_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "dataset/csv_chunked_read.h"
#include "dataset/csv_columns.h"
#include "dataset/csv_text.h"
#include "dataset/data_set_names.h"
#include "dataset/numeric_text.h"
#include "qor/host/parallel.h"

namespace qor::host::dataset {

namespace {

std::string line_text(long line) { return std::to_string(line); }

// A quote fault at `at` (where the scanner stopped) names the writer the record looks like:
// fields separated by semicolons (R's write.csv2), or a quote inside a quoted field escaped by
// a backslash (write.table's qmethod = "escape"); otherwise the plain fault.
DataSetMessage quote_fault_kind(std::string_view text, std::size_t at) {
  const std::size_t begin = at > 0 && at <= text.size() ? text.rfind('\n', at - 1) : std::string_view::npos;
  const std::size_t start = begin == std::string_view::npos ? 0 : begin + 1;
  const std::size_t end = std::min(text.find('\n', at), text.size());
  // After a closing quote the scanner stands on the byte that follows it.
  if (at >= 2 && at < text.size() && text[at - 1] == '"' && text[at - 2] == '\\') return DataSetMessage::kEscapedQuote;
  if (text.substr(start, end - start).find(';') != std::string_view::npos &&
      (at >= text.size() || text[at] == ';' || text.substr(start, at - start).find(';') != std::string_view::npos)) {
    return DataSetMessage::kSemicolonFields;
  }
  return DataSetMessage::kQuoteInField;
}

// The scanner's fault `m`, a quote fault named by the writer it looks like.
DataSetMessage record_fault(DataSetMessage m, std::string_view text, const FieldScanner& scan) {
  return m == DataSetMessage::kQuoteInField ? quote_fault_kind(text, scan.position()) : m;
}

// A single pass tells its progress every kProgressStep bytes; the mapped pages go every
// kReleaseStep bytes.
constexpr std::size_t kProgressStep = std::size_t{16} << 10;
constexpr std::size_t kReleaseStep = std::size_t{16} << 20;

// Files from which reading warms the heap, and the heap warmed per byte of the file (at most
// kMostWarmedBytes): about what the columns and a fit of a model of a few effects take.
constexpr std::size_t kWarmingFileBytes = std::size_t{2} << 20;
constexpr std::size_t kWarmedBytesPerFileByte = 6;
constexpr std::size_t kMostWarmedBytes = std::size_t{64} << 20;

// The file being read by read_csv_file: its size, its note, and the offset up to which its
// mapped pages are dropped. Progress calls come one at a time.
struct MappedReading {
  std::size_t size = 0;
  ReadNote note = nullptr;
  std::size_t released = 0;
};
MappedReading mapped_reading;

// Drops the mapped pages before `offset` (every kReleaseStep bytes): the peak memory of a read
// stays near the size of the columns instead of columns plus file. Tells the reading's note.
void release_mapped_pages(const char* text, std::size_t offset) {
  MappedReading& r = mapped_reading;
  if (offset - r.released >= kReleaseStep) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(text);
    const std::uintptr_t end = (begin + offset) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    r.released = offset;
  }
  if (r.note != nullptr) r.note(offset, r.size);
}

// Reads the header record into `table` (one column per name, read under a valid spelling
// where the name breaks the rule) and the folded names.
DataSetStatus read_header(std::string_view text, FieldScanner& scan, const std::string& display_name,
                          DataTable& table, std::vector<std::string>& folded_names) {
  std::string scratch;
  std::string_view field;
  bool last = false;
  std::vector<std::string> written;
  do {
    const long line = scan.line();
    if (auto m = scan.next_field(field, scratch, last); m != DataSetMessage::kNone) {
      return data_set_error(record_fault(m, text, scan),
                            {line_text(m == DataSetMessage::kNulByte ? scan.line() : line), display_name});
    }
    std::string_view name = field;
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    written.emplace_back(name);
  } while (!last);
  const std::vector<std::string_view> names(written.begin(), written.end());
  std::vector<std::string> mapped;
  if (const std::size_t bad = map_header_names(names, mapped); bad < names.size()) {
    const std::string column_number = std::to_string(bad + 1);
    if (written[bad].empty()) return data_set_error(DataSetMessage::kUnnamedColumn, {column_number, display_name});
    return data_set_error(DataSetMessage::kUnmappableName, {written[bad], column_number, display_name});
  }
  std::unordered_set<std::string> seen;  // the folded names so far
  for (std::size_t c = 0; c < written.size(); ++c) {
    std::string folded = fold_name(mapped[c]);
    if (!seen.insert(folded).second) {
      return data_set_error(DataSetMessage::kDuplicateVariable, {mapped[c], display_name});
    }
    folded_names.push_back(std::move(folded));
    Column column;
    if (mapped[c] != written[c]) column.written_name = std::move(written[c]);
    column.name = std::move(mapped[c]);
    table.columns.push_back(std::move(column));
  }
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
      const bool quoted = scan.at_quote();
      if (auto m = scan.next_field(field, scratch, last); m != DataSetMessage::kNone) {
        // A NUL byte is named by its own line; the other faults by the line the record starts on.
        fault.message = record_fault(m, text, scan);
        fault.line = m == DataSetMessage::kNulByte ? scan.line() : line;
        return false;
      }
      if (c < width) {
        ColumnBuilder& b = builders[c];
        double value = 0;
        if (b.character) {
          b.add_field(field, quoted);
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
          b.add_field(field, quoted);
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
  if (auto s = read_header(text, scan, display_name, table, folded_names); !s.ok()) return s;

  const std::size_t data_start = scan.position();
  const long data_line = scan.line();
  std::vector<ColumnBuilder> builders;
  std::size_t rows_read = 0;
  if (!read_records_chunked(text, data_start, data_line, folded_names, declarations, chunked, progress, builders, rows_read)) {
    const std::string_view records = text.substr(data_start);
    builders = start_builders(folded_names, declarations, count_lines(records), records.size());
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
                            const Declarations& declarations, DataTable& out, ReadNote note) {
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
  mapped_reading = MappedReading{size, note, 0};
  return parse_csv_text(std::string_view(static_cast<const char*>(map), size), display_name, declarations, out,
                        &release_mapped_pages);
}
}  // namespace qor::host::dataset
