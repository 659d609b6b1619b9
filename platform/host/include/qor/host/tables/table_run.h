// The table output of one runner invocation: a stand-in table system that serves every
// step, the listing of each step on the output stream, the step's log from the host's
// messages, and the JSON and HTML files written once all steps have run.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "qor/host/tables/table_host.h"
#include "qor/host/tables/table_render.h"

struct HostRuntime;

namespace qor::tables {

struct TableRunOptions {
  ListingOptions listing;
  TableFailureSwitches failure;
  std::string json_path;  // empty: no JSON file
  std::string html_path;  // empty: no HTML file
  HtmlPage html_page;     // the HTML page's header: program file and date
  ClassColumnResolver class_columns;  // the data-set service's view of CLASS variables
};

class TableRun {
 public:
  TableRun(HostRuntime* runtime, TableRunOptions options);
  ~TableRun();
  TableRun(const TableRun&) = delete;
  TableRun& operator=(const TableRun&) = delete;

  void begin_step(const std::string& procedure);
  // Records the step's status, data set and log, and writes the step's listing to `listing`.
  // A non-empty `closing_note` (the runner's note on how the step ended) ends the step's log.
  void end_step(int status, std::ostream& listing, const std::string& closing_note = std::string());
  // Records a part of the program that the runner refused before it reached the module (an
  // OPTIONS statement it cannot take, a procedure that is not available): an entry of its own
  // with the ERROR lines, the closing note and `status`, a procedure step or, with
  // `procedure_step` false, a statement between the steps. Nothing is listed.
  void add_refused_entry(const std::string& name, bool procedure_step, int status, const std::vector<std::string>& errors,
                         const std::string& closing_note);
  // Writes the JSON and HTML files; false with a message when one cannot be written.
  bool write_files(std::string* error) const;
  const TableDocument& document() const { return system_.document(); }

 private:
  HostRuntime* runtime_;
  TableRunOptions options_;
  TableSystem system_;
  std::size_t first_message_ = 0;
};

}  // namespace qor::tables
