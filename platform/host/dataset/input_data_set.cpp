// Opening an input data set, its BY groups and passes, and the table of files open for reading
// (which keeps an output from replacing a data set that the step still reads).

#include "dataset/input_data_set.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "core/runtime_internal.h"
#include "core/temporary_files.h"
#include "dataset/csv_reader.h"
#include "dataset/pair_record.h"
#include "dataset/schema_file.h"

namespace qor::host::dataset {

namespace {

// Never destroyed: data sets still open at exit unregister themselves after other statics die.
std::mutex& open_files_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// A multiset, because one file can be open several times and each open data set holds its own
// entry. Hold open_files_mutex() while using it.
std::multiset<std::string>& open_files() {
  static auto* files = new std::multiset<std::string>;
  return *files;
}

// The data set whose file is being read, for the notes of how far the reading has come: once
// a second has gone by (on the host's clock) since the reading began or since its last note.
constexpr int kReadingProgress = 31;
constexpr double kReadingNoteSeconds = 1.0;
std::string reading_name;
double reading_noted = 0.0;

double clock_seconds(const HostRuntime& rt) {
  if (rt.config.clock) return rt.config.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Passed to read_csv_file as a plain function, so the name and the time of the last note come from
// the variables above. With a note at 10.0, a call at 10.6 stays silent and one at 11.2 reports
// and becomes the new starting point.
void note_reading(std::size_t offset, std::size_t size) {
  HostRuntime* rt = host_current_runtime();
  if (rt == nullptr) return;
  const double now = clock_seconds(*rt);
  if (now - reading_noted < kReadingNoteSeconds) return;
  issue_host_message(*rt, kDataSetCatalog, kReadingProgress, reading_name.c_str(), std::to_string(offset).c_str(),
                     std::to_string(size).c_str());
  reading_noted = now;
}

}  // namespace

InputDataSet::~InputDataSet() {
  // The path is set just before the file is registered, so an empty one means the open failed
  // earlier and there is no entry to remove.
  if (path.empty()) return;
  std::lock_guard lock(open_files_mutex());
  const auto it = open_files().find(path.string());
  // Erasing through the iterator removes one entry. Erasing by value would also drop the entries
  // of other data sets open on the same file.
  if (it != open_files().end()) open_files().erase(it);
}

bool is_open_for_reading(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(path, ec);
  std::lock_guard lock(open_files_mutex());
  // The fallback to the path as given mirrors the one in open_input_data_set; both must build the
  // key alike or an open file would not be found.
  return open_files().count((ec ? path : canonical).string()) > 0;
}

DataSetStatus open_input_data_set(const LibraryRegistry& libraries, std::string_view text,
                                  std::unique_ptr<InputDataSet>& out) {
  DataSetName name;
  if (auto s = parse_data_set_name(text, name); !s.ok()) return s;
  std::filesystem::path csv;
  std::filesystem::path schema;
  if (auto s = libraries.resolve(name, csv); !s.ok()) return s;
  if (auto s = libraries.resolve(name, schema, ".schema.json"); !s.ok()) return s;
  auto data_set = std::make_unique<InputDataSet>();
  data_set->name = name;
  data_set->display_name = name.display();
  Declarations declarations;
  {
    // The side file and the CSV file of one write: an output replaces them under this lock,
    // and a record beside them tells when a write was cut between them.
    const qor::host::FolderLock lock(csv.parent_path(), false);
    if (auto s = check_pair_record(csv, schema, data_set->display_name); !s.ok()) return s;
    // The side file comes first because its declarations steer the reading of the CSV file.
    if (auto s = read_schema_file(schema, data_set->display_name, declarations); !s.ok()) return s;
    HostRuntime* rt = host_current_runtime();
    const bool noted = rt != nullptr && rt->config.progress;
    if (noted) {
      reading_name = data_set->display_name;
      // The clock starts here, so a file read within a second produces no note.
      reading_noted = clock_seconds(*rt);
    }
    if (auto s = read_csv_file(csv, data_set->display_name, declarations, data_set->table, noted ? &note_reading : nullptr);
        !s.ok()) {
      return s;
    }
  }
  if (auto s = find_by_groups(data_set->table, data_set->by, data_set->display_name, data_set->group_starts); !s.ok()) {
    return s;
  }
  std::error_code ec;
  data_set->path = std::filesystem::weakly_canonical(csv, ec);
  if (ec) data_set->path = csv;
  {
    std::lock_guard lock(open_files_mutex());
    open_files().insert(data_set->path.string());
  }
  // The descriptors are sized once, because variable_descriptor_op hands out pointers to them.
  // They in turn point into the table's columns, so neither vector may grow or be reordered after
  // the open.
  data_set->descriptors.resize(data_set->table.columns.size());
  for (std::size_t k = 0; k < data_set->table.columns.size(); ++k) {
    describe_column(data_set->table.columns[k], static_cast<std::uint32_t>(k + 1), data_set->descriptors[k]);
  }
  data_set->header.flags = kReaderHostDriven;
  // The record lives on the heap, so this address stays right when the owning pointer is moved to
  // the caller.
  data_set->cursor.data_set = data_set.get();
  out = std::move(data_set);
  return {};
}

// The order and the group starts are built aside and stored only after both steps succeed; an
// unknown variable or a failed grouping leaves the data set as it was.
DataSetStatus set_by_variables(InputDataSet& data_set, const std::vector<std::pair<std::string, bool>>& names,
                               bool notsorted) {
  ByOrder by;
  by.notsorted = notsorted;
  for (const auto& [name, descending] : names) {
    const int column = data_set.table.find(name);
    if (column < 0) return data_set_error(DataSetMessage::kUnknownVariable, {name, data_set.display_name});
    by.variables.push_back({column, descending});
  }
  std::vector<std::int64_t> starts;
  if (auto s = find_by_groups(data_set.table, by, data_set.display_name, starts); !s.ok()) return s;
  data_set.by = std::move(by);
  data_set.group_starts = std::move(starts);
  // The old position means nothing in the new groups. next_by_group must be called before rows can
  // be read again.
  data_set.group = -1;
  data_set.header.current_record = nullptr;
  return {};
}

bool next_by_group(InputDataSet& data_set) {
  if (data_set.group + 1 >= data_set.group_count()) {
    // Parking one past the last group makes repeated calls keep returning false, and makes
    // begin_pass and read_next_row refuse as well.
    data_set.group = data_set.group_count();
    data_set.header.current_record = nullptr;
    return false;
  }
  ++data_set.group;
  return begin_pass(data_set);
}

bool begin_pass(InputDataSet& data_set) {
  data_set.header.current_record = nullptr;
  if (data_set.group < 0 || data_set.group >= data_set.group_count()) return false;
  // The cursor stands one before the first row because read_next_row advances before it delivers.
  // With group starts 0, 3, 5, group 1 sets row 2, and the reads then deliver rows 3 and 4.
  data_set.cursor.row = data_set.group_begin() - 1;
  return true;
}

RowCursor* read_next_row(InputDataSet& data_set) {
  if (data_set.group < 0 || data_set.group >= data_set.group_count()) {
    data_set.header.current_record = nullptr;
    return nullptr;
  }
  if (data_set.cursor.row + 1 >= data_set.group_end()) {
    // Once parked at the end, further reads return null again until begin_pass resets the cursor.
    data_set.cursor.row = data_set.group_end();
    data_set.header.current_record = nullptr;
    return nullptr;
  }
  ++data_set.cursor.row;
  data_set.header.current_record = &data_set.cursor;
  // The same cursor is returned for each row, so a row pointer kept by the caller shows the new
  // row after the next read.
  return &data_set.cursor;
}

void describe_column(const Column& column, std::uint32_t number, VariableDescriptor& out) {
  // Clearing first gives the fields not set below, such as the format instance, a zero value.
  std::memset(&out, 0, sizeof out);
  std::memset(out.name, ' ', sizeof out.name);
  std::memcpy(out.name, column.name.data(), std::min(column.name.size(), sizeof out.name));
  out.name_length = static_cast<std::int32_t>(column.name.size());
  out.variable_number = number;
  out.label_width = static_cast<std::int32_t>(column.label.size());
  // The label is borrowed from the column, so the descriptor must not outlive it; its length is in
  // label_width.
  out.label = column.label.empty() ? nullptr : column.label.data();
  out.type = static_cast<std::int32_t>(column.type);
  out.length = column.length;
  out.default_width = column.type == ColumnType::kNumeric ? kDefaultNumericWidth : column.length;
  std::memset(out.format_name, ' ', sizeof out.format_name);
  if (column.format.kind != FormatKind::kNone) {
    // A format without a width takes the variable's default: "$." on a character variable of
    // length 20 gives 20.
    out.format_width = column.format.width > 0 ? column.format.width : out.default_width;
    out.format_decimals = column.format.decimals;
    const char* kind = column.format.kind == FormatKind::kBest ? "BEST" : column.format.kind == FormatKind::kFixed ? "F" : "$";
    out.format_name_length = static_cast<std::int32_t>(std::strlen(kind));
    std::memcpy(out.format_name, kind, static_cast<std::size_t>(out.format_name_length));
  }
  out.host_variable = const_cast<Column*>(&column);
}

// Fills the caller's own copy from the column, so a format instance recorded in the stored
// descriptor does not appear in it.
bool describe_variable(const InputDataSet& data_set, std::uint32_t number, VariableDescriptor& out) {
  if (number < 1 || number > data_set.table.columns.size()) return false;
  describe_column(data_set.table.columns[number - 1], number, out);
  return true;
}

}  // namespace qor::host::dataset
