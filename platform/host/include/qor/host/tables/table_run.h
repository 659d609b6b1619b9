// The table output of one runner invocation: a stand-in table system that serves every
// step, the listing of each BY group on the output stream as the group ends, the step's log
// from the host's messages, and the JSON and HTML files. Those two are written piece by piece
// while the steps run, into unnamed scratch files, and put in place whole once all steps have
// run: the run's memory does not grow with its BY groups.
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

  // Begins a step; the listing of each of its BY groups goes to `listing` (null: none) when
  // the group ends.
  void begin_step(const std::string& procedure, std::ostream* listing);
  // Records the step's status, data set and log and lists its last BY group. A non-empty
  // `closing_note` (the runner's note on how the step ended) ends the step's log. When memory
  // runs out here (std::bad_alloc, passed on), the JSON and HTML files are given up: they are
  // not written and the files already there stay as they were (files_given_up()).
  void end_step(int status, const std::string& closing_note = std::string());
  // Records a part of the program that the runner refused before it reached the module (an
  // OPTIONS statement it cannot take, a procedure that is not available): an entry of its own
  // with the ERROR lines, the closing note and `status`, a procedure step or, with
  // `procedure_step` false, a statement between the steps. Nothing is listed.
  void add_refused_entry(const std::string& name, bool procedure_step, int status, const std::vector<std::string>& errors,
                         const std::string& closing_note);
  // Gives up the JSON and HTML files (memory ran out while the runner handled a step).
  void give_up_files();
  bool files_given_up() const { return given_up_; }
  // Writes the JSON and HTML files; false with a message when one cannot be written. Does
  // nothing once the files were given up.
  bool write_files(std::string* error);

  struct StreamedFile;

 private:
  void make_files();
  void take_group(const DocStep& step, const DocByGroup& group);
  void take_log();
  void write_step(const DocStep& step, const DocLogEntry* closing);

  HostRuntime* runtime_;
  TableRunOptions options_;
  std::unique_ptr<StreamedFile> json_;
  std::unique_ptr<StreamedFile> html_;
  TableSystem system_;
  std::ostream* listing_ = nullptr;
  int procedure_steps_ = 0;
  std::string data_sets_;  // the HTML header's data sets
  bool files_made_ = false;
  bool given_up_ = false;
};

}  // namespace qor::tables
