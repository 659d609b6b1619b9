// The library's own client of the host's table protocol: through the table manager the module
// hands over under NLPRINT it creates data tables, defines their columns over bound buffers,
// binds each to its template and adds rows. Runs on the step's thread during a run. A failed
// operation stops the library's tables for the rest of the run with one warning note; the run
// itself goes on.
#pragma once

#include <cstdint>
#include <string>

#include "qor/abi/table_system.h"

class TableClient {
 public:
  // `manager` may be null (no tables); `template_prefix` is e.g. "Stat.Tovarin.".
  TableClient(void* manager, std::string template_prefix);

  bool active() const { return manager_ != nullptr && !failed_; }

  // Creates the table `name` titled `title`; `streamed` announces rows that arrive while the
  // run goes on. Columns follow, then bind().
  bool begin(const char* name, const std::string& title, bool streamed);
  bool int_column(const char* name, const char* label, const std::int32_t* buffer);
  bool double_column(const char* name, const char* label, const double* buffer);
  bool char_column(const char* name, const char* label, const char* buffer, int width);
  // Ends the columns and opens the table's output under its template.
  bool bind();
  // One row from the bound buffers (the host takes their values before this returns).
  bool add_row();
  // Ends the table and closes its output.
  bool end();

 private:
  std::int32_t send(void* object, std::int32_t operation, TableAttribute* cells, std::int64_t count);
  std::int32_t set_attributes(void* object, TableAttribute* cells, std::int64_t count);
  bool check(std::int32_t status, const char* operation);
  bool define(TableAttribute* cells, std::int64_t count);

  void* manager_;
  std::string prefix_;
  void* table_ = nullptr;
  void* output_ = nullptr;
  std::string table_name_;
  bool failed_ = false;
};

// The host's ordinary missing value, for cells that have no value.
double table_missing_value();
