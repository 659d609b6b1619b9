// Status texts handed to the manager, such as the convergence status at the end of the
// fit: a text with its length or a catalog message, optionally echoed to the log.
#include "output/output_session.h"
#include "output/table_cells.h"
#include "host/host_ops.h"
#include "host/host_status.h"
#include "host/step_codes.h"

void report_status_text(OutputSession* session, std::int64_t length_or_id, const char* text, char code,
                        std::int32_t mode) {
  void* status_text = text != nullptr
                          ? host_table_formatted_string("%*s", 3, length_or_id, text)
                          : host_table_message_string(kCatalog, static_cast<std::int32_t>(length_or_id));
  TableAttribute cells[] = {
      int_cell(kTableAttrAlwaysOne371, 1),
      char_cell(kTableAttrStatusCode, code),
      string_cell(kTableAttrText, status_text),
  };
  send_table_operation(session->manager, kTableOpStatusText, 3, cells);
  if (mode == 0) return;
  if (text != nullptr) {
    host_log_line(mode < 0 ? "%3z%*s" : "%*s", static_cast<int>(length_or_id), text);
  } else {
    host_issue_message(kCatalog, static_cast<std::int32_t>(length_or_id));
  }
}
