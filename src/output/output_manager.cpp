// The output session of a procedure step: opening the table session, creating and
// configuring the manager (once per step, before any statement is read), and closing
// the manager at the end of the step, normally or after an abort.
#include <algorithm>
#include <array>
#include <cstring>

#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_status.h"
#include "host/step_codes.h"
#include "output/output_session.h"
#include "output/table_cells.h"
#include "state/group_work.h"
#include "host/message_names.h"

namespace {

// The name of the table being written (empty between tables), for the message of a failed
// operation.
thread_local std::array<char, 64> table_in_progress{};

}  // namespace

void note_table_in_progress(const char* name) {
  table_in_progress.fill('\0');
  if (name != nullptr) std::memcpy(table_in_progress.data(), name, std::min(std::strlen(name), table_in_progress.size() - 1));
}

bool table_status_failed(std::int32_t status) {
  return status < 0 && !is_benign_host_status(static_cast<std::uint32_t>(status));
}

std::int32_t require_table_status(std::int32_t status) {
  if (!table_status_failed(status)) return status;
  if (table_in_progress[0] != '\0') host_issue_message(kCatalog, msg::kTableNotWritten, table_in_progress.data(), status);
  else host_issue_message(kCatalog, msg::kTablesNotWritten, status);
  end_step(status);
}

std::int32_t open_output_session(OutputSession* session, void* owner) {
  session->state = owner;
  note_table_in_progress(nullptr);
  std::int32_t opened = require_table_status(host_open_table_session(session, 0));
  TableAttribute create[] = {
      text_cell(kTableAttrNamespace, "ktv", 3),
      text_cell(kTableAttrClassName, "manager", 7),
      object_cell(kTableAttrReturnedObject, nullptr),
      int_cell(kTableAttrCatalog, kCatalog),
  };
  if (table_status_failed(require_table_status(send_object_message(session->root, nullptr, kTableOpCreateObject, 4, create)))) {
    return opened;
  }
  session->manager = table_cell_pointer(create[2]);
  TableAttribute settings[] = {
      int_cell(kTableAttrAlwaysOne440, 1),
      high_int_cell(kTableAttrSettingsFlag, 1),
      int_cell(kTableAttrMinusOne, -1),
      int_cell(kTableAttrAlwaysOne280, 1),
      string_cell(kTableAttrText, host_table_message_string(kCatalog, msg::kProcedureTitle)),
  };
  send_table_operation(session->manager, kTableOpManagerSettings, 5, settings);
  return opened;
}

std::int32_t close_output_session(OutputSession* session) {
  if (session == nullptr || session->manager == nullptr) return 0;
  std::int32_t status = close_table_object(session->manager);
  if (status < 0) report_host_status(static_cast<std::uint32_t>(status));
  return status;
}

int create_output_manager(GroupWork& work, void* owner) {
  auto* session = static_cast<OutputSession*>(alloc_main_zeroed(sizeof(OutputSession)));
  work.output_session = session;
  return open_output_session(session, owner);
}

int close_output_manager(const GroupWork& work) { return close_output_session(work.output_session); }
