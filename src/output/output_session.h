// The module's side of the table protocol: the output session of a step, the dispatch
// of numbered operations to host objects, and the small operations every table writer
// uses. A failed table operation ends the step with the operation's own status.
#pragma once

#include <cstdint>

#include "qor/abi/table_system.h"

struct GroupWork;

// Sends `operation` with `count` cells to a host object through its class chain (or
// through `table_class` when not null). Returns the handler's status, or
// kTableStatusUnhandled when no class in the chain handles the operation.
std::int32_t send_object_message(void* object, TableClass* table_class, std::int32_t operation,
                                 std::int64_t count, TableAttribute* attributes);
// Calls the object's class attribute handler (flags 1).
std::int32_t set_object_attributes(void* object, std::int64_t count, TableAttribute* attributes);
// Calls the object's class close handler (flags 4, no attributes).
std::int32_t close_table_object(void* object);

// True when a table operation's status ends the step: negative and not the host's benign
// status. Successful operations return 0; positive values are successes too.
bool table_status_failed(std::int32_t status);
// Ends the step with `status` when it is a failure, saying which table could not be written
// (end_step does not come back then); returns the status unchanged otherwise.
std::int32_t require_table_status(std::int32_t status);
// The table that a failed operation names from now on (null: none, between tables).
void note_table_in_progress(const char* name);

// Creates the step's OutputSession (main allocator, zero-filled), keeps it in the step's
// work, points it back to `owner` (the procedure state that holds the work), opens the table
// session and creates the manager. Returns the status of the session opening (0 or
// positive); a failure ends the step. Called once per step by the initialiser.
int create_output_manager(GroupWork& work, void* owner);
// Closes the manager of the work's session; 0 without a session or manager. A negative
// status goes to report_host_status first and is returned when the host lets the step go on.
int close_output_manager(const GroupWork& work);

// The same on a given session record (zero-filled, six words): open_output_session fills
// it (its back pointer with `owner`, null for a session outside a step) and creates the
// manager; close_output_session closes its manager.
std::int32_t open_output_session(OutputSession* session, void* owner);
std::int32_t close_output_session(OutputSession* session);

// Begins a table. The title is `title_text` with `title` characters when the text is
// not null; otherwise `title` is a message id (positive: also the "Title" variable;
// zero or negative: message -title without it). Row mode -1 streams rows, n >= 1
// announces n rows, other values announce nothing.
void begin_table(OutputSession* session, const char* name, const char* title_text, std::int64_t title,
                 std::int32_t row_mode);
void define_best_column(OutputSession* session, const char* name, std::int32_t* buffer, std::int32_t label_id);
// Label: `label_text` with `label` characters, or message `label` with int `argument`.
void define_template_column(OutputSession* session, const char* name, double* buffer, const char* label_text,
                            std::int64_t label, std::int32_t argument, const char* template_column);
void define_double_column(OutputSession* session, const char* name, double* buffer, std::int32_t label_id);
void define_char_column(OutputSession* session, const char* name, char* buffer, std::int32_t width,
                        std::int32_t label_id);
void bind_table_template(OutputSession* session, const char* template_name);
void end_table(OutputSession* session);
// Hands a status text (or message `length_or_id` when `text` is null) with a one-letter
// code to the manager; mode < 0 logs it indented, > 0 logs it, 0 does not log.
void report_status_text(OutputSession* session, std::int64_t length_or_id, const char* text, char code,
                        std::int32_t mode);

// The special missing values ._ and .A of CLASS-value cells.
double missing_underscore();
double missing_a();

// Sends `operation` and ends the step when it fails.
void send_table_operation(void* object, std::int32_t operation, std::int64_t count, TableAttribute* attributes);
// A string object of a NUL-terminated text (null: the empty string).
void* table_text_string(const char* text);
