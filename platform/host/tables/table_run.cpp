// The table output of one runner invocation: steps begin and end around the host's step
// loop, each BY group's listing follows it on the output stream as it ends, and the JSON and
// HTML forms are written piece by piece into scratch files and put in place at the end.
#include "qor/host/tables/table_run.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <ostream>

#include "qor/abi/dataset.h"
#include "qor/host/echoed_text.h"
#include "qor/host/host.h"
#include "tables/replace_file.h"
#include "tables/spill_file.h"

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

// One file written while the steps run: the steps so far, and the log and the BY groups of
// the step under way (its head, which holds its status, is known only at its end).
struct TableRun::StreamedFile {
  std::string path;
  SpillFile body;
  SpillFile log;
  SpillFile groups;
  std::string folder;  // where the parts are kept
  std::int64_t steps = 0;
  std::int64_t log_entries = 0;
  std::int64_t step_groups = 0;

  // The parts go to the scratch folder, else beside the file itself.
  StreamedFile(std::string target, const std::string& scratch) : path(std::move(target)) {
    const std::filesystem::path beside = std::filesystem::path(path).parent_path();
    for (const std::string& candidate : {scratch, beside.empty() ? std::string(".") : beside.string()}) {
      folder = candidate;
      if (body.open(candidate) && log.open(candidate) && groups.open(candidate)) return;
    }
  }
  // The errno of a part that could not be made or written, or 0.
  int error() const {
    for (const SpillFile* part : {&body, &log, &groups}) {
      if (part->error() != 0) return part->error();
    }
    return 0;
  }
};

TableRun::TableRun(HostRuntime* runtime, TableRunOptions options)
    : runtime_(runtime), options_(with_class_columns(std::move(options))),
      system_(TableSystemOptions{options_.failure, {}, options_.class_columns}) {
  system_.set_finished_group_sink([this](const DocStep& step, const DocByGroup& group) { take_group(step, group); });
  activate_table_system(&system_);
}

TableRun::~TableRun() {
  if (active_table_system() == &system_) activate_table_system(nullptr);
}

// The files' parts are made with the first entry, where memory that runs out ends a step.
void TableRun::make_files() {
  if (files_made_) return;
  files_made_ = true;
  const std::string scratch = runtime_ != nullptr ? host_scratch_root(runtime_) : std::string("/tmp");
  if (!options_.json_path.empty()) json_ = std::make_unique<StreamedFile>(options_.json_path, scratch);
  if (!options_.html_path.empty()) html_ = std::make_unique<StreamedFile>(options_.html_path, scratch);
}

void TableRun::begin_step(const std::string& procedure, std::ostream* listing) {
  try {
    make_files();
  } catch (const std::bad_alloc&) {
    give_up_files();
    throw;
  }
  host_take_issued_messages(runtime_);  // messages from before the step belong to no step's log
  listing_ = listing;
  system_.begin_step(procedure);
}

// Every text of the group is made before any is written: a group that memory cannot take
// leaves the listing as it was, and gives up the files (std::bad_alloc is passed on).
void TableRun::take_group(const DocStep&, const DocByGroup& group) {
  try {
    take_log();
    const bool files = !given_up_;
    const std::string listed = listing_ != nullptr ? render_listing_by_group(group, options_.listing) : std::string();
    const std::string json = json_ && files ? render_json_by_group(group) : std::string();
    const std::string html = html_ && files ? render_html_by_group(group) : std::string();
    if (listing_ != nullptr) listing_->write(listed.data(), static_cast<std::streamsize>(listed.size()));
    if (json_ && files) {
      if (json_->step_groups++ > 0) json_->groups.append(",");
      json_->groups.append(json);
    }
    if (html_ && files) html_->groups.append(html);
  } catch (const std::bad_alloc&) {
    give_up_files();
    throw;
  }
}

void TableRun::take_log() {
  std::vector<IssuedMessage> messages = host_take_issued_messages(runtime_);
  if (given_up_) return;
  for (const IssuedMessage& message : messages) {
    const DocLogEntry entry{message.message_set, message.number, message.severity, message.text};
    if (json_) {
      if (json_->log_entries++ > 0) json_->log.append(",");
      json_->log.append(render_json_log_entry(entry));
    }
    if (html_) html_->log.append(render_html_log_entry(entry));
  }
}

// The step's log: the table system's own entries, the host's messages, the closing note.
void TableRun::write_step(const DocStep& step, const DocLogEntry* closing) {
  const int number = step.procedure_step ? ++procedure_steps_ : procedure_steps_;
  add_html_data_set(data_sets_, step.data_set);
  if (given_up_) return;
  if (json_) {
    StreamedFile& file = *json_;
    if (file.steps++ > 0) file.body.append(",");
    file.body.append(render_json_step_open(step));
    std::int64_t entries = 0;
    for (const DocLogEntry& entry : step.log) {
      if (entries++ > 0) file.body.append(",");
      file.body.append(render_json_log_entry(entry));
    }
    if (file.log_entries > 0) {
      if (entries > 0) file.body.append(",");
      file.body.append_file(file.log);
      entries += file.log_entries;
    }
    if (closing != nullptr) {
      if (entries > 0) file.body.append(",");
      file.body.append(render_json_log_entry(*closing));
    }
    file.body.append(kJsonStepGroups);
    file.body.append_file(file.groups);
    file.body.append(kJsonStepClose);
    file.log.clear();
    file.log_entries = 0;
    file.groups.clear();
    file.step_groups = 0;
  }
  if (html_) {
    StreamedFile& file = *html_;
    file.body.append(render_html_step_open(step, number));
    if (!step.log.empty() || !file.log.empty() || closing != nullptr) {
      file.body.append(kHtmlLogOpen);
      for (const DocLogEntry& entry : step.log) file.body.append(render_html_log_entry(entry));
      file.body.append_file(file.log);
      if (closing != nullptr) file.body.append(render_html_log_entry(*closing));
      file.body.append(kHtmlLogClose);
    }
    file.body.append_file(file.groups);
    file.body.append(kHtmlStepClose);
    file.log.clear();
    file.groups.clear();
  }
}

void TableRun::end_step(int status, const std::string& closing_note) {
  std::ostream* listing = listing_;
  try {
    system_.set_step_data_set(host_step_data_set(runtime_));
    system_.end_step(status);
    listing_ = nullptr;
    take_log();
    const DocLogEntry closing{0, 0, "NOTE", closing_note};
    write_step(system_.document().steps.back(), closing_note.empty() ? nullptr : &closing);
  } catch (const std::bad_alloc&) {
    listing_ = nullptr;
    give_up_files();
    if (listing != nullptr) listing->flush();
    throw;
  }
  if (listing != nullptr) listing->flush();
}

void TableRun::add_refused_entry(const std::string& name, bool procedure_step, int status,
                                 const std::vector<std::string>& errors, const std::string& closing_note) {
  try {
    listing_ = nullptr;
    make_files();
    system_.begin_step(name, procedure_step);
    for (const std::string& error : errors) system_.add_log_entry(DocLogEntry{0, 0, "ERROR", error});
    system_.add_log_entry(DocLogEntry{0, 0, "NOTE", closing_note});
    system_.end_step(status);
    write_step(system_.document().steps.back(), nullptr);
  } catch (const std::bad_alloc&) {
    give_up_files();
    throw;
  }
}

void TableRun::give_up_files() {
  given_up_ = true;
  // The parts are of no use now: their buffers and files go.
  json_.reset();
  html_.reset();
}

bool TableRun::write_files(std::string* error) {
  if (given_up_) return true;
  // Each file is written even when the other could not be: the reasons are joined.
  std::string reasons;
  auto write = [&](StreamedFile* file, std::string_view opening, std::string_view closing) {
    if (file == nullptr) return;
    std::string reason;
    if (const int code = file->error(); code != 0) {
      reason = "The output file " + qor::host::echoed_text(file->path) + " cannot be written: its parts could not be kept in " +
               qor::host::echoed_text(file->folder) + ": " + std::strerror(code) + ".";
    } else {
      const auto whole = [&](int fd) {
        int code = write_all(fd, opening);
        if (code == 0) code = file->body.copy_to(fd);
        if (code == 0) code = write_all(fd, closing);
        return code;
      };
      if (replace_file(file->path, whole, &reason)) return;
    }
    reasons += (reasons.empty() ? "" : " ") + reason;
  };
  write(json_.get(), kJsonDocumentOpen, kJsonDocumentClose);
  const std::string page_open = html_ ? render_html_page_open(options_.html_page, data_sets_) : std::string();
  write(html_.get(), page_open, kHtmlPageClose);
  if (!reasons.empty() && error != nullptr) *error = reasons;
  return reasons.empty();
}

}  // namespace qor::tables
