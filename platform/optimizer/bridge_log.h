// Notes the library writes about options and settings: to the writer a host installed with
// bridge_set_log_writer, or to standard error when none is installed.
#pragma once

enum class NoteSeverity { Note = 0, Warning = 1, Error = 2 };

// Writes one formatted note (printf-style format).
void write_note(NoteSeverity severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
