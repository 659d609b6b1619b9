// Fuzz target: a whole program file down the runner's path in one process: the program
// splitter, OPTIONS statements, and each procedure step through the host parser, the module's
// statement readers, the BY-group set-up and the data pass over a tiny data set. A fresh host
// runtime serves each input. Any crash, hang, leak or sanitizer report is a fault; so is a
// step that ends with status 0 after an ERROR message.
//
// An input is the program, optionally followed by a form feed and data values:
//
//     proc tovarin data=d; class a; model y = x; random a; run;<FF>inf,1e308,1e-320,abc
//
// The values (separated by commas or new lines) replace, in order, the cells of the numeric
// columns x, y, w and t of the data set, record by record, as the text of the file: non-finite,
// huge and tiny numbers, texts and missing values reach the reading of the records and the fit.
// An input with values is fitted (the output tables and data sets are left out); an input
// without values stops before the fit, so that a program alone runs in about a millisecond.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/procedure_main.h"
#include "entry/procedure_neighbours.h"
#include "host/module_globals.h"
#include "program_file.h"
#include "qor/host/host.h"
#include "state/proc_state.h"

namespace {

// Two BY groups, CLASS candidates of both types, a continuous variable with a missing value,
// a weight with zero and negative values, and a subject with repeated measures.
const char kData[] =
    "g,a,b,s,t,x,y,w\n"
    "1,1,u,1,1,0.5,10.2,1\n"
    "1,1,v,1,2,1.5,11.9,2\n"
    "1,2,u,2,1,.,9.8,1\n"
    "1,2,v,2,2,2.5,12.4,0\n"
    "1,3,u,3,1,3.0,10.5,1\n"
    "1,3,v,3,2,3.5,.,1\n"
    "2,1,u,4,1,0.1,7.1,1\n"
    "2,1,v,4,2,0.2,7.9,-1\n"
    "2,2,u,5,1,0.3,8.8,1\n"
    "2,2,v,5,2,0.4,9.0,3\n";

constexpr const char* kValueColumns[] = {"x", "y", "w", "t"};
constexpr std::size_t kMostValues = 64;

FitOutcome no_fit(ProcState*) { return FitOutcome::kSkipGroup; }
int no_output_data_set(const StepOptions&, GroupWork&, const GroupResults&, StepStatus&, int) { return 0; }

// The data set with the input's values in place of the cells of the value columns.
std::string data_with_values(const std::string& values) {
  std::vector<std::string> given;
  std::size_t start = 0;
  while (start <= values.size() && given.size() < kMostValues) {
    const std::size_t end = values.find_first_of(",\n", start);
    given.push_back(values.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::istringstream in(kData);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> header;
  for (std::size_t b = 0, e; b <= line.size(); b = e + 1) {
    e = line.find(',', b);
    if (e == std::string::npos) e = line.size();
    header.push_back(line.substr(b, e - b));
  }
  std::string out = line + "\n";
  std::size_t next = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    for (std::size_t b = 0, e; b <= line.size(); b = e + 1) {
      e = line.find(',', b);
      if (e == std::string::npos) e = line.size();
      cells.push_back(line.substr(b, e - b));
    }
    for (const char* column : kValueColumns) {
      const auto at = std::find(header.begin(), header.end(), column) - header.begin();
      if (next < given.size()) cells[static_cast<std::size_t>(at)] = given[next++];
    }
    for (std::size_t c = 0; c < cells.size(); ++c) out += (c == 0 ? "" : ",") + cells[c];
    out += "\n";
  }
  return out;
}

// The data folders (the fixed data set written once, the one with values for each input
// that has them) and the neighbours tables without the fit and with it (both without the
// output tables and data sets).
struct Setting {
  std::string folder;
  std::string values_folder;
  ProcedureNeighbours neighbours;
  ProcedureNeighbours fitting;

  Setting() {
    folder = (std::filesystem::temp_directory_path() / ("qor_runner_fuzz_" + std::to_string(::getpid()))).string();
    values_folder = folder + "/values";
    std::filesystem::create_directories(values_folder);
    std::ofstream(folder + "/d.csv") << kData;
    neighbours = default_procedure_neighbours();
    neighbours.write_output_data_set = &no_output_data_set;
    neighbours.create_output_manager = [](GroupWork&, void*) { return 0; };
    neighbours.close_output_manager = [](const GroupWork&) { return 0; };
    fitting = neighbours;
    neighbours.fit_model = &no_fit;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("qor_runner_fuzz_" + std::to_string(::getpid())),
                                  ec);
    });
  }
};

bool logged_error(const std::string& log) {
  return log.rfind("ERROR: ", 0) == 0 || log.find("\nERROR: ") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setting setting;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t form_feed = input.find('\f');
  const std::string source = input.substr(0, form_feed);
  if (form_feed != std::string::npos) {
    std::ofstream(setting.values_folder + "/d.csv", std::ios::trunc) << data_with_values(input.substr(form_feed + 1));
  }
  set_procedure_neighbours(form_feed != std::string::npos ? &setting.fitting : &setting.neighbours);
  std::ostringstream log;
  std::ostringstream listing;
  HostConfig config;
  config.data_dir = form_feed != std::string::npos ? setting.values_folder : setting.folder;
  config.log = &log;
  config.out = &listing;
  config.scratch_root = setting.folder;
  config.clock = [] { return 0.0; };
  std::string error;
  HostRuntime* runtime = host_create_runtime(config, &error);
  if (runtime == nullptr) std::abort();
  install_module_globals(host_interface(runtime), nullptr);
  host_set_option(runtime, "CPUCOUNT", "2", &error);
  for (const ProgramItem& item : split_program(source)) {
    if (item.kind == ProgramItem::Kind::options) {
      for (const auto& [name, value] : item.options) {
        // Thread counts stay small: a fuzzed CPUCOUNT=1024 would only slow the run.
        if (name.size() == 8 && strncasecmp(name.c_str(), "cpucount", 8) == 0) continue;
        host_set_option(runtime, name, value, &error);
      }
      continue;
    }
    if (item.kind != ProgramItem::Kind::step || item.procedure != "TOVARIN") continue;
    const std::size_t log_before = log.str().size();
    const StepResult result =
        host_run_step(runtime, HostStep{item.procedure, item.text, item.line, item.statement_lines}, &run_procedure);
    // A step that reported an error never ends as a success.
    if (result.status == 0 && logged_error(log.str().substr(log_before))) {
      std::fprintf(stderr, "a step ended with status 0 after an error:\n%s\n", log.str().c_str());
      std::abort();
    }
  }
  host_destroy_runtime(runtime);
  return 0;
}
