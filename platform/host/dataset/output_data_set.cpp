// Writing output data sets: one buffered CSV line per observation, shortest round-trip
// numbers, a side file with the declared types, and the rename into place on close.

#include "dataset/output_data_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/temporary_files.h"
#include "dataset/csv_text.h"
#include "dataset/numeric_text.h"
#include "dataset/pair_record.h"
#include "dataset/schema_file.h"
#include "qor/abi/missing_value.h"

namespace qor::host::dataset {

using qor::host::FolderLock;
using qor::host::make_owned_temporary;
using qor::host::release_owned_file;
using qor::host::remove_owned_file;

namespace {

DataSetStatus fail(OutputDataSet& out, DataSetStatus status) {
  if (out.state != OutputDataSet::State::kFailed) {
    out.state = OutputDataSet::State::kFailed;
    out.error = status;
  }
  if (out.file != nullptr) {
    std::fclose(out.file);
    out.file = nullptr;
  }
  out.pending_cells.clear();
  out.pending_texts.clear();
  out.pending_rows = 0;
  if (!out.temp_path.empty()) remove_owned_file(out.temp_path);
  if (!out.temp_schema_path.empty()) remove_owned_file(out.temp_schema_path);
  out.temp_path.clear();
  out.temp_schema_path.clear();
  return out.error;
}

DataSetStatus state_error(OutputDataSet& out, const char* what) {
  if (out.state == OutputDataSet::State::kFailed) return out.error;
  return data_set_error(DataSetMessage::kOutputState, {out.display_name, what});
}

// A private temporary file next to `target`, named so that a later run removes it if this
// process dies before the rename; its path is stored in `temp`.
int make_temp_file(const std::filesystem::path& target, std::filesystem::path& temp) {
  return make_owned_temporary(target, temp);
}

// Why `path` cannot become a data-set file: "" when it does not exist or is a regular file
// (or a link, which the rename replaces).
std::string unusable_target(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  return S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
}

// Writes `text` to a new owned temporary beside `target`, readable by all as a data set's
// files are, and makes it durable; its path in `temp`, or the error.
std::error_code write_owned_temporary(const std::filesystem::path& target, std::string_view text,
                                      std::filesystem::path& temp) {
  const int fd = make_owned_temporary(target, temp);
  if (fd < 0) return {errno, std::generic_category()};
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  const int reason = errno;
  ::close(fd);
  if (written) return {};
  remove_owned_file(temp);
  temp.clear();
  return {reason != 0 ? reason : EIO, std::generic_category()};
}

// Puts `temp` in place as `target` by a rename; the temporary is no longer the run's to remove.
std::error_code rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (!ec) release_owned_file(temp);
  return ec;
}

// Reads a whole file (a side file or a record: small); false when it is not there.
bool read_whole_file(const std::filesystem::path& path, std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  text.clear();
  char piece[4096];
  for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) text.append(piece, n);
  const bool read = std::ferror(f) == 0;
  std::fclose(f);
  return read;
}

// Puts the finished temporary files in place: the side file first, then the CSV file. Before
// the renames a record of the replacement is put beside them (pair_record.h), removed after
// both, so that a reader after a kill between the two renames finds the mismatch instead of
// reading it. When the CSV file cannot be put in place, the old side file (kept as a copy) and
// the old record are put back, so the pair stays as it was. `record` comes with the digests of
// the new files. Runs under the folder's exclusive lock, which readers share, and holds off a
// stop by a signal until it is done.
std::error_code replace_pair(OutputDataSet& out, PairRecord record) {
  namespace fs = std::filesystem;
  using qor::host::reach_test_signal_point;
  const auto replacing = qor::host::hold_replacement();
  std::string old_side;
  if (read_whole_file(out.schema_path, old_side)) record.old_side = digest_of_text(old_side);
  const fs::path record_path = pair_record_path(out.path);
  std::string old_record;
  const bool had_record = read_whole_file(record_path, old_record);

  fs::path kept;  // a copy of the old side file, to put back when the CSV file fails
  fs::path record_temp;
  std::error_code ec;
  if (record.old_side.exists) ec = write_owned_temporary(out.schema_path, old_side, kept);
  if (!ec) ec = write_owned_temporary(record_path, format_pair_record(record), record_temp);
  if (!ec) ec = rename_into_place(record_temp, record_path);
  if (ec) {
    if (!record_temp.empty()) remove_owned_file(record_temp);
    if (!kept.empty()) remove_owned_file(kept);
    return ec;
  }
  reach_test_signal_point(TestSignalPoint::kBeforeRenames);
  bool mismatched = false;  // the new side file stays beside the old CSV file
  ec = rename_into_place(out.temp_schema_path, out.schema_path);
  if (!ec) {
    reach_test_signal_point(TestSignalPoint::kBetweenRenames);
    ec = rename_into_place(out.temp_path, out.path);
    if (ec) {
      // The old side file goes back (or the new one away).
      std::error_code undo;
      if (kept.empty()) {
        fs::remove(out.schema_path, undo);
        mismatched = static_cast<bool>(undo);
      } else {
        mismatched = static_cast<bool>(rename_into_place(kept, out.schema_path));
        if (!mismatched) kept.clear();
      }
    }
  }
  if (!ec) reach_test_signal_point(TestSignalPoint::kAfterRenames);
  // The pair is whole again (the new one, or the old one after an undo): the record goes, or
  // the one found before (of a pair already mismatched) comes back. A failed undo leaves the
  // record, which then tells readers the truth.
  if (!mismatched) {
    fs::path restored;
    std::error_code gone;
    if (ec && had_record && !write_owned_temporary(record_path, old_record, restored)) {
      rename_into_place(restored, record_path);
    } else {
      fs::remove(record_path, gone);
    }
  }
  if (!kept.empty()) remove_owned_file(kept);
  return ec;
}

bool name_taken(const OutputDataSet& out, std::string_view name) { return out.folded_names.contains(fold_name(name)); }

// Adds `v`, making its name unique when the output asks for it.
DataSetStatus add_variable(OutputDataSet& out, OutputVariable v) {
  if (out.state != OutputDataSet::State::kDefining) return state_error(out, "variables after the open");
  if (!is_valid_name(v.column.name)) {
    return fail(out, data_set_error(DataSetMessage::kBadVariableName,
                                    {v.column.name, std::to_string(out.variables.size() + 1), out.display_name}));
  }
  if (name_taken(out, v.column.name)) {
    if (!out.unique_names) {
      return fail(out, data_set_error(DataSetMessage::kDuplicateVariable, {v.column.name, out.display_name}));
    }
    const std::string base = v.column.name.substr(0, kMaxNameLength - 4);
    for (int k = 1; k < 10000; ++k) {
      const std::string candidate = base + std::to_string(k);
      if (!name_taken(out, candidate)) {
        v.column.name = candidate;
        break;
      }
    }
  }
  out.folded_names.insert(fold_name(v.column.name));
  out.variables.push_back(std::move(v));
  return {};
}

bool is_by_column(const InputDataSet& input, int column) {
  for (const ByVariable& b : input.by.variables) {
    if (b.column == column) return true;
  }
  return false;
}

// The input row whose value a copied variable writes: the row of the current pass; outside
// a pass (a data set written after its BY group was read), the group's first row for a BY
// variable, whose value the whole group shares, and none (-1, missing) for the others.
std::int64_t copied_row(const InputDataSet& input, int column) {
  if (input.group < 0 || input.group >= input.group_count()) return -1;
  const std::int64_t row = input.cursor.row;
  if (row >= input.group_begin() && row < input.group_end()) return row;
  return is_by_column(input, column) ? input.group_begin() : -1;
}

}  // namespace

OutputDataSet::~OutputDataSet() {
  if (state == State::kOpen || state == State::kDefining) fail(*this, data_set_error(DataSetMessage::kNone));
}

std::unique_ptr<OutputDataSet> create_output_data_set(const LibraryRegistry& libraries, std::string_view text,
                                                      bool unique_names) {
  auto out = std::make_unique<OutputDataSet>();
  out->unique_names = unique_names;
  out->display_name = std::string(text);
  DataSetName name;
  if (auto s = parse_data_set_name(text, name); !s.ok()) {
    fail(*out, s);
    return out;
  }
  out->display_name = name.display();
  if (auto s = libraries.resolve(name, out->path); !s.ok()) {
    fail(*out, s);
    return out;
  }
  if (auto s = libraries.resolve(name, out->schema_path, ".schema.json"); !s.ok()) {
    fail(*out, s);
    return out;
  }
  if (is_open_for_reading(out->path)) {
    fail(*out, data_set_error(DataSetMessage::kOverwriteInput, {out->display_name}));
    return out;
  }
  for (const auto* target : {&out->path, &out->schema_path}) {
    if (std::string why = unusable_target(*target); !why.empty()) {
      fail(*out, data_set_error(DataSetMessage::kCannotCreateOutput, {out->display_name, why}));
      return out;
    }
  }
  return out;
}

DataSetStatus add_output_variable(OutputDataSet& out, const VariableDescriptor& d, const void* bound) {
  if (out.state == OutputDataSet::State::kFailed) return out.error;
  OutputVariable v;
  const auto name_length = static_cast<std::size_t>(std::clamp(d.name_length, 0, 32));
  v.column.name.assign(d.name, name_length);
  v.column.type = d.type == kVariableCharacter ? ColumnType::kCharacter : ColumnType::kNumeric;
  v.column.length = v.column.type == ColumnType::kNumeric ? 8 : d.length;
  if (v.column.type == ColumnType::kCharacter && (d.length < 1 || d.length > 32767)) {
    return fail(out, data_set_error(DataSetMessage::kOutputState, {out.display_name, "a character length outside 1..32767"}));
  }
  if (d.label != nullptr && d.label_width > 0) v.column.label.assign(d.label, static_cast<std::size_t>(d.label_width));
  if (d.format_width > 0) {
    const std::string_view kind(d.format_name, static_cast<std::size_t>(std::clamp(d.format_name_length, 0, 16)));
    v.column.format.width = d.format_width;
    v.column.format.decimals = d.format_decimals;
    v.column.format.kind = kind == "$" ? FormatKind::kCharacter : kind == "F" ? FormatKind::kFixed : FormatKind::kBest;
    if ((v.column.format.kind == FormatKind::kCharacter) != (v.column.type == ColumnType::kCharacter)) {
      const bool character = v.column.type == ColumnType::kCharacter;
      return fail(out, data_set_error(DataSetMessage::kFormatMismatch, {format_text(v.column.format),
                                                                         character ? "character" : "numeric",
                                                                         v.column.name, out.display_name}));
    }
  }
  if (bound == nullptr) return fail(out, data_set_error(DataSetMessage::kOutputState, {out.display_name, "a variable without a value"}));
  v.bound = bound;
  return add_variable(out, std::move(v));
}

DataSetStatus copy_input_variables(OutputDataSet& out, const InputDataSet& input,
                                   const std::vector<std::uint32_t>& numbers) {
  if (out.state == OutputDataSet::State::kFailed) return out.error;
  std::vector<std::uint32_t> chosen = numbers;
  if (chosen.empty()) {
    for (std::uint32_t k = 1; k <= input.table.columns.size(); ++k) chosen.push_back(k);
  }
  for (std::uint32_t number : chosen) {
    if (number < 1 || number > input.table.columns.size()) {
      return fail(out, data_set_error(DataSetMessage::kUnknownVariable, {std::to_string(number), input.display_name}));
    }
    const Column& source = input.table.columns[number - 1];
    OutputVariable v;
    v.column.name = source.name;
    v.column.type = source.type;
    v.column.length = source.length;
    v.column.format = source.format;
    v.column.label = source.label;
    v.source = &input;
    v.source_column = static_cast<int>(number) - 1;
    if (auto s = add_variable(out, std::move(v)); !s.ok()) return s;
  }
  return {};
}

DataSetStatus open_output_data_set(OutputDataSet& out) {
  if (out.state != OutputDataSet::State::kDefining) return state_error(out, "a second open");
  const int fd = make_temp_file(out.path, out.temp_path);
  if (fd < 0) return fail(out, data_set_error(DataSetMessage::kCannotCreateOutput, {out.display_name, std::strerror(errno)}));
  out.file = ::fdopen(fd, "wb");
  if (out.file == nullptr) {
    ::close(fd);
    return fail(out, data_set_error(DataSetMessage::kCannotCreateOutput, {out.display_name, std::strerror(errno)}));
  }
  std::setvbuf(out.file, nullptr, _IOFBF, 1 << 16);
  out.line.clear();
  for (std::size_t i = 0; i < out.variables.size(); ++i) {
    if (i) out.line += ',';
    out.line += out.variables[i].column.name;
  }
  out.line += '\n';
  if (std::fwrite(out.line.data(), 1, out.line.size(), out.file) != out.line.size()) {
    return fail(out, data_set_error(DataSetMessage::kWriteFailed, {out.display_name, std::strerror(errno)}));
  }
  out.state = OutputDataSet::State::kOpen;
  return {};
}

void detach_input(OutputDataSet& out, const InputDataSet& input) {
  // The rows taken read their copied values from the input: they are written while it is open.
  // A failed write leaves the data set failed, which its next operation reports.
  if (out.state == OutputDataSet::State::kOpen) write_pending_rows(out);
  for (OutputVariable& v : out.variables) {
    if (v.source == &input) v.source_closed = true;
  }
}

void append_text_field(std::string& out, std::string_view value) {
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  // A blank value is written as "" so that a row of one blank value is not an empty line, and
  // the text NA as "NA", so that it reads back as a text, not as a missing value.
  if (value.empty() || is_na_text(value) || value.find_first_of(",\"\r\n") != std::string_view::npos) {
    out += '"';
    for (char c : value) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
    return;
  }
  out += value;
}

namespace {

// Values (rows times variables) taken before they are written together: a wide data set
// takes fewer rows at a time.
constexpr std::int64_t kPendingCells = std::int64_t{1} << 16;
// Bytes of bound texts taken before the rows are written (a long text variable).
constexpr std::size_t kPendingTextBytes = std::size_t{8} << 20;

std::int64_t rows_of(const OutputDataSet& out, std::int64_t cells) {
  return std::max<std::int64_t>(1, cells / std::max<std::int64_t>(1, static_cast<std::int64_t>(out.variables.size())));
}

// Appends row `cells` (one per variable) as one CSV line.
void format_row(const OutputDataSet& out, const OutputDataSet::PendingCell* cells, std::string& text) {
  const std::size_t start = text.size();
  for (std::size_t i = 0; i < out.variables.size(); ++i) {
    if (i) text += ',';
    const OutputVariable& v = out.variables[i];
    const OutputDataSet::PendingCell& cell = cells[i];
    if (v.source_closed) {
      if (v.column.type == ColumnType::kNumeric) {
        append_number_text(text, missing_value());
      } else {
        append_text_field(text, std::string_view());
      }
    } else if (v.source != nullptr) {
      const Column& c = v.source->table.columns[static_cast<std::size_t>(v.source_column)];
      const std::int64_t row = cell.index;
      if (c.type == ColumnType::kNumeric) {
        append_number_text(text, row >= 0 ? c.number(row) : missing_value());
      } else {
        append_text_field(text, row >= 0 ? c.text(row) : std::string_view());
      }
    } else if (v.column.type == ColumnType::kNumeric) {
      append_number_text(text, cell.number);
    } else {
      append_text_field(text, std::string_view(out.pending_texts.data() + cell.index,
                                               static_cast<std::size_t>(v.column.length)));
    }
  }
  // A row of one missing number is written as "", so that it is not an empty line, which
  // readers skip.
  if (text.size() == start) text += "\"\"";
  text += '\n';
}

}  // namespace

DataSetStatus write_pending_rows(OutputDataSet& out) {
  const std::int64_t rows = out.pending_rows;
  if (rows == 0 || out.file == nullptr) return {};
  const std::size_t width = out.variables.size();
  out.line.clear();
  for (std::int64_t r = 0; r < rows; ++r) {
    format_row(out, out.pending_cells.data() + static_cast<std::size_t>(r) * width, out.line);
  }
  out.pending_cells.clear();
  out.pending_texts.clear();
  out.pending_rows = 0;
  if (std::fwrite(out.line.data(), 1, out.line.size(), out.file) != out.line.size()) {
    return fail(out, data_set_error(DataSetMessage::kWriteFailed, {out.display_name, std::strerror(errno)}));
  }
  return {};
}

DataSetStatus write_observation(OutputDataSet& out) {
  if (out.state != OutputDataSet::State::kOpen) return state_error(out, "a row before the open or after the close");
  for (const OutputVariable& v : out.variables) {
    OutputDataSet::PendingCell cell{0.0, -1};
    if (v.source_closed) {
      // missing, whatever the row
    } else if (v.source != nullptr) {
      cell.index = copied_row(*v.source, v.source_column);
    } else if (v.column.type == ColumnType::kNumeric) {
      std::memcpy(&cell.number, v.bound, sizeof cell.number);
    } else {
      cell.index = static_cast<std::int64_t>(out.pending_texts.size());
      out.pending_texts.append(static_cast<const char*>(v.bound), static_cast<std::size_t>(v.column.length));
    }
    out.pending_cells.push_back(cell);
  }
  ++out.pending_rows;
  ++out.rows;
  if (out.pending_rows >= rows_of(out, kPendingCells) || out.pending_texts.size() >= kPendingTextBytes) {
    return write_pending_rows(out);
  }
  return {};
}

DataSetStatus close_output_data_set(OutputDataSet& out) {
  if (out.state == OutputDataSet::State::kDefining) {
    if (auto s = open_output_data_set(out); !s.ok()) return s;
  }
  if (out.state != OutputDataSet::State::kOpen) return state_error(out, "a second close");
  if (auto s = write_pending_rows(out); !s.ok()) return s;
  const bool flushed = std::fflush(out.file) == 0 && ::fsync(::fileno(out.file)) == 0;
  const bool closed = std::fclose(out.file) == 0;
  out.file = nullptr;
  if (!flushed || !closed) return fail(out, data_set_error(DataSetMessage::kWriteFailed, {out.display_name, std::strerror(errno)}));

  std::vector<Column> columns;
  for (const auto& v : out.variables) columns.push_back(v.column);
  const std::string schema = make_schema_text(columns);
  if (std::error_code written = write_owned_temporary(out.schema_path, schema, out.temp_schema_path); written) {
    return fail(out, data_set_error(DataSetMessage::kWriteFailed, {out.display_name, written.message()}));
  }
  // The output was checked at creation; a data set opened for reading since then is refused too.
  if (is_open_for_reading(out.path)) return fail(out, data_set_error(DataSetMessage::kOverwriteInput, {out.display_name}));
  ::chmod(out.temp_path.c_str(), 0644);
  ::chmod(out.temp_schema_path.c_str(), 0644);
  // The new files' digests are taken before the folder is locked, so that readers do not wait
  // for them.
  PairRecord record;
  record.new_side = digest_of_text(schema);
  if (!digest_of_file(out.temp_path, record.new_csv)) {
    return fail(out, data_set_error(DataSetMessage::kWriteFailed, {out.display_name, std::strerror(errno)}));
  }
  std::error_code ec;
  {
    const FolderLock lock(out.path.parent_path(), true);
    ec = replace_pair(out, record);
  }
  if (ec) return fail(out, data_set_error(DataSetMessage::kWriteFailed, {out.display_name, ec.message()}));
  out.temp_path.clear();
  out.temp_schema_path.clear();
  out.state = OutputDataSet::State::kClosed;
  return {};
}

}  // namespace qor::host::dataset
