// The table output of one runner invocation: steps begin and end around the host's step
// loop, each step's listing follows it on the output stream, and the JSON and HTML forms
// of the whole document are written at the end.
#include "qor/host/tables/table_run.h"

#include <algorithm>
#include <ostream>

#include "qor/abi/dataset.h"
#include "qor/host/host.h"
#include "tables/replace_file.h"

namespace qor::tables {
namespace {

// The variable's own format as a column format ("BEST8.", "F6.2", "$10."); empty when the
// variable has none, so that the column keeps the width the module gave it.
std::string variable_format(const ::VariableDescriptor& variable) {
  if (variable.format_width <= 0) return {};
  const std::size_t length = static_cast<std::size_t>(
      std::clamp<std::int32_t>(variable.format_name_length, 0, static_cast<std::int32_t>(sizeof variable.format_name)));
  std::string name(variable.format_name, length);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) name = variable.type == 2 ? "$" : "F";
  std::string format = name + std::to_string(variable.format_width) + ".";
  if (variable.format_decimals > 0 && name != "$") format += std::to_string(variable.format_decimals);
  return format;
}

// A CLASS-value column is named after its variable, labelled with the variable's label (its
// name when it has none) and shows the values in the variable's format: the descriptor is
// the data-set service's own record.
bool class_column_of_variable(const void* descriptor, ClassColumnInfo& info) {
  const auto* variable = static_cast<const ::VariableDescriptor*>(descriptor);
  if (variable->name_length <= 0 || variable->name_length > static_cast<std::int32_t>(sizeof variable->name)) return false;
  info.name.assign(variable->name, static_cast<std::size_t>(variable->name_length));
  info.label = variable->label != nullptr && variable->label_width > 0
                   ? std::string(variable->label, static_cast<std::size_t>(variable->label_width))
                   : info.name;
  info.format = variable_format(*variable);
  return true;
}

TableRunOptions with_class_columns(TableRunOptions options) {
  if (!options.class_columns) options.class_columns = class_column_of_variable;
  return options;
}

}  // namespace

TableRun::TableRun(HostRuntime* runtime, TableRunOptions options)
    : runtime_(runtime), options_(with_class_columns(std::move(options))),
      system_(TableSystemOptions{options_.failure, {}, options_.class_columns}) {
  activate_table_system(&system_);
}

TableRun::~TableRun() {
  if (active_table_system() == &system_) activate_table_system(nullptr);
}

void TableRun::begin_step(const std::string& procedure) {
  first_message_ = host_issued_messages(runtime_).size();
  system_.begin_step(procedure);
}

void TableRun::end_step(int status, std::ostream& listing, const std::string& closing_note) {
  const auto& messages = host_issued_messages(runtime_);
  for (std::size_t m = first_message_; m < messages.size(); ++m) {
    const IssuedMessage& message = messages[m];
    system_.add_log_entry(DocLogEntry{message.message_set, message.number, message.severity, message.text});
  }
  if (!closing_note.empty()) system_.add_log_entry(DocLogEntry{0, 0, "NOTE", closing_note});
  system_.set_step_data_set(host_step_data_set(runtime_));
  system_.end_step(status);
  TableDocument step_only;
  step_only.steps.push_back(system_.document().steps.back());
  listing << render_listing(step_only, options_.listing);
  listing.flush();
}

void TableRun::add_refused_entry(const std::string& name, bool procedure_step, int status,
                                 const std::vector<std::string>& errors, const std::string& closing_note) {
  system_.begin_step(name, procedure_step);
  for (const std::string& error : errors) system_.add_log_entry(DocLogEntry{0, 0, "ERROR", error});
  system_.add_log_entry(DocLogEntry{0, 0, "NOTE", closing_note});
  system_.end_step(status);
}

bool TableRun::write_files(std::string* error) const {
  // Each file is written even when the other could not be: the reasons are joined.
  std::string reasons;
  auto write = [&](const std::string& path, const std::string& text) {
    std::string reason;
    if (path.empty() || replace_file(path, text, &reason)) return;
    reasons += (reasons.empty() ? "" : " ") + reason;
  };
  write(options_.json_path, options_.json_path.empty() ? std::string() : render_json(system_.document()));
  write(options_.html_path, options_.html_path.empty() ? std::string() : render_html(system_.document(), options_.html_page));
  if (!reasons.empty() && error != nullptr) *error = reasons;
  return reasons.empty();
}

}  // namespace qor::tables
