// Fuzz target: a whole program file down the runner's path in one process: the program
// splitter, OPTIONS statements, and each procedure step through the host parser, the module's
// statement readers, the BY-group set-up and the data pass over a tiny fixed data set (the fit
// and the output tables are left out, so an input runs in about a millisecond). A fresh host
// runtime serves each input. Any crash, hang, leak or sanitizer report is a fault; so is a
// step that ends with status 0 after an ERROR message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

int no_fit(ProcState*) { return 1; }
int no_output_data_set(ProcState*, int) { return 0; }
int no_output_manager(ProcState*) { return 0; }

// The data folder (written once) and the neighbours table without the fit.
struct Setting {
  std::string folder;
  ProcedureNeighbours neighbours;

  Setting() {
    folder = (std::filesystem::temp_directory_path() / ("qor_runner_fuzz_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/d.csv") << kData;
    neighbours = default_procedure_neighbours();
    neighbours.fit_model = &no_fit;
    neighbours.write_output_data_set = &no_output_data_set;
    neighbours.create_output_manager = &no_output_manager;
    neighbours.close_output_manager = &no_output_manager;
    set_procedure_neighbours(&neighbours);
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
  const std::string source(reinterpret_cast<const char*>(data), size);
  std::ostringstream log;
  std::ostringstream listing;
  HostConfig config;
  config.data_dir = setting.folder;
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
