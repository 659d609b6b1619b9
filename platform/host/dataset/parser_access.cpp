// Data sets for the statement parser, over the session's inputs and output requests.

#include "dataset/parser_access.h"

#include <cstring>

#include "dataset/dataset_session.h"
#include "qor/host/dataset_service.h"
#include "qor/host/parser/statement_parser.h"

namespace qor::host::dataset {

namespace {

DataSetRequest* new_request(const DataSetName& name) {
  auto request = std::make_unique<DataSetRequest>();
  std::memset(request.get(), 0, sizeof *request);
  std::memcpy(request->library, name.library.data(), std::min(name.library.size(), sizeof request->library - 1));
  std::memcpy(request->member, name.member.data(), std::min(name.member.size(), sizeof request->member - 1));
  DataSetRequest* raw = request.get();
  DataSetSession& s = dataset_session();
  std::lock_guard lock(s.mutex);
  s.requests.push_back(std::move(request));
  return raw;
}

bool is_blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

void* parser_open_data_set(HostRuntime*, const std::string& name, const std::string& options, int direction) {
  if (!is_blank(options)) {
    report_data_set_failure(data_set_error(DataSetMessage::kOptionsNotSupported, {options, name}));
    return nullptr;
  }
  if (direction == kDirectionInput) {
    InputDataSet* ds = open_session_input(name);
    return ds == nullptr ? nullptr : &ds->header;
  }
  DataSetName parsed;
  if (auto status = parse_data_set_name(name, parsed); !status.ok()) {
    report_data_set_failure(status);
    return nullptr;
  }
  // A secondary input is only named here; the step opens it when it reads the statement.
  if (direction == qor::host::kNameSecondaryInput) return new_request(parsed);
  // An output that cannot be written (an unassigned library, a data set the step reads, a
  // folder, the run's --json file, another output of the step) is refused while the
  // statements are read, before anything is fitted or written.
  if (auto status = check_output_target(dataset_session(), name); !status.ok()) {
    report_data_set_failure(status);
    return nullptr;
  }
  return new_request(parsed);
}

void* parser_default_data_set(HostRuntime*, int direction) {
  if (direction != kDirectionOutput) return nullptr;
  DataSetSession& s = dataset_session();
  for (int n = 1; n < 100000; ++n) {
    const DataSetName name{"", "DATA" + std::to_string(n)};
    std::filesystem::path path;
    if (!s.libraries.resolve(name, path).ok()) return nullptr;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return new_request(name);
  }
  return nullptr;
}

int parser_variable_count(void* data_set) {
  const InputDataSet* ds = find_input(data_set);
  return ds == nullptr ? 0 : static_cast<int>(ds->table.columns.size());
}

std::string parser_variable_name(void* data_set, int index) {
  const InputDataSet* ds = find_input(data_set);
  if (ds == nullptr || index < 0 || index >= static_cast<int>(ds->table.columns.size())) return {};
  return ds->table.columns[static_cast<std::size_t>(index)].name;
}

bool parser_variable_is_numeric(void* data_set, int index) {
  const InputDataSet* ds = find_input(data_set);
  if (ds == nullptr || index < 0 || index >= static_cast<int>(ds->table.columns.size())) return false;
  return ds->table.columns[static_cast<std::size_t>(index)].type == ColumnType::kNumeric;
}

bool parser_variable_first_text(void* data_set, int index, long* line, std::string* value) {
  const InputDataSet* ds = find_input(data_set);
  if (ds == nullptr || index < 0 || index >= static_cast<int>(ds->table.columns.size())) return false;
  const Column& column = ds->table.columns[static_cast<std::size_t>(index)];
  if (column.type != ColumnType::kCharacter || column.first_text_line <= 0) return false;
  *line = column.first_text_line;
  *value = column.first_text;
  return true;
}

}  // namespace qor::host::dataset
