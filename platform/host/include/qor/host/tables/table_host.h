// The stand-in table system: the host side of the table protocol. It owns the object
// classes, the objects the module creates, string objects and the document of one
// procedure step, and serves the table operations of the host's vectors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/abi/table_system.h"
#include "qor/host/tables/table_document.h"

namespace qor::tables {

// What the host knows of a CLASS variable whose VariableDescriptor a column gives.
struct ClassColumnInfo {
  std::string name;
  std::string label;
  std::string format;  // e.g. "BEST8." or "$8."; empty: BEST of the width, or $width
};

// Test switches: make the Nth table operation (counting numbered operations and direct
// handler calls from 1), or every operation with a given id, return `status`. A failing
// status leaves the operation undone; the host's benign status is returned after the
// operation was carried out.
struct TableFailureSwitches {
  std::int64_t fail_at_operation = 0;  // 0: off
  std::int32_t fail_operation = 0;     // 0: off
  std::int32_t status = -1;
};

using MessageTextSource = std::function<std::string(int catalog, int number)>;
using ClassColumnResolver = std::function<bool(const void* descriptor, ClassColumnInfo& info)>;

// Takes a finished BY group of `step` (the next group began, or the step ended).
using FinishedGroupSink = std::function<void(const DocStep& step, const DocByGroup& group)>;

struct TableSystemOptions {
  TableFailureSwitches failure;
  MessageTextSource messages;          // null: the host's catalogs ("Message C-N" when absent)
  ClassColumnResolver class_columns;   // null: CLASS columns are named "Col<n>"
};

// Status codes the stand-in returns for malformed requests (all negative).
inline constexpr std::int32_t kTableStatusBadAttribute = static_cast<std::int32_t>(0x80008002u);
inline constexpr std::int32_t kTableStatusOutOfOrder = static_cast<std::int32_t>(0x80008003u);

class TableSystem {
 public:
  explicit TableSystem(TableSystemOptions options = {});
  ~TableSystem();
  TableSystem(const TableSystem&) = delete;
  TableSystem& operator=(const TableSystem&) = delete;

  // Step and BY-group boundaries, told by the host's step and BY-group services.
  // `procedure_step` false: an entry for a statement between the steps (DocStep).
  void begin_step(const std::string& procedure, bool procedure_step = true);
  void begin_by_group(std::optional<std::vector<ByValue>> by);
  void add_log_entry(DocLogEntry entry);
  void set_step_data_set(const std::string& name);
  // Ends the step: tables begun but not closed are kept with the incomplete mark, open
  // groups are closed, and the step's status is recorded (before the last BY group goes to
  // the finished-group sink).
  void end_step(int status);

  // Every finished BY group goes to `sink` and is then forgotten, with the objects of the
  // group that are done (strings, placed tables and factoids, closed outputs and groups), so
  // that a step's memory does not grow with its BY groups; the document keeps each step's
  // status, log and data set but no groups. Without a sink (the default) it keeps everything.
  void set_finished_group_sink(FinishedGroupSink sink);

  const TableDocument& document() const;
  std::int64_t operation_count() const;

  // The services behind the host's table vectors.
  std::int32_t open_session(OutputSession* session, std::int32_t flags);
  void* make_string(const char* text, std::int64_t length);
  void* make_message_string(int catalog, int number, std::int64_t first, std::int64_t second);
  void* make_formatted_string(const char* format, std::int32_t format_length, std::int64_t width,
                              const void* value);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The text of a string object made by this system ("" for null or a foreign pointer).
std::string string_object_text(const void* object);

// The system that the host's table slots serve (null: the slots refuse every request).
void activate_table_system(TableSystem* system);
TableSystem* active_table_system();

// Tells the active system that a new BY group begins (the data-set service calls this when
// it delivers a group; null values for a step without BY statement).
void begin_table_by_group(std::optional<std::vector<ByValue>> by);

}  // namespace qor::tables
