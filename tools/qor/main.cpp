// The runner `qor`: runs the procedure steps of a program file in the stand-in host
// (qor run), prints the module's descriptor and version words (qor info), or shows how a
// program splits into steps with the statement nodes of each step (qor parse). Exit status: 0 all steps 0, 1 worst status 1-999,
// 2 worst status 1000 or more, 64 usage error, 66 unreadable program file; SIGTERM, SIGINT and
// SIGHUP end the run by that signal after its clean-up (stop_signals.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "module_loader.h"
#include "output_paths.h"
#include "program_file.h"
#include "stop_signals.h"
#include "qor/abi/large_pages.h"
#include "qor/host/dataset_service.h"
#include "qor/host/echoed_text.h"
#include "qor/host/host.h"
#include "qor/host/level_dump.h"
#include "qor/host/parser/parser_service.h"
#include "qor/host/tables/table_run.h"

namespace {

std::string default_module_path() { return runner_folder() + "/../lib/libqortovar.so"; }

// The largest program file a run reads; a longer file (or a pipe or device that never ends)
// is refused before anything runs.
constexpr std::size_t kLargestProgramBytes = std::size_t{64} << 20;

// Reads the program file; false with the sentence that says why it cannot be used (the
// system's reason: no such file, permission denied, a folder). A NUL byte would cut the text
// after it short, so it is refused with its line; a file is read in pieces, so that neither a
// NUL byte nor the size limit waits for the end of an endless one.
bool read_program(const std::string& path, std::string* text, std::string* error) {
  const std::string shown = "The program file " + qor::host::echoed_text(path);
  const auto unreadable = [&](int reason) {
    *error = shown + " cannot be read: " + std::strerror(reason != 0 ? reason : EIO) + ".";
    return false;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int reason = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return unreadable(reason);
  }
  text->clear();
  std::size_t line = 1;
  char piece[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int reason = errno;
      ::close(fd);
      return unreadable(reason);
    }
    if (n == 0) break;
    const std::string_view got(piece, static_cast<std::size_t>(n));
    if (const std::size_t nul = got.find('\0'); nul != std::string_view::npos) {
      line += static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) +
              static_cast<std::size_t>(std::count(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(nul), '\n'));
      ::close(fd);
      *error = "Line " + std::to_string(line) + " of the program file " + qor::host::echoed_text(path) +
               " holds a NUL byte; a program is text.";
      return false;
    }
    if (text->size() + got.size() > kLargestProgramBytes) {
      ::close(fd);
      *error = shown + " is larger than 64 MB, the most a program may hold.";
      return false;
    }
    text->append(got);
  }
  ::close(fd);
  return true;
}

// A runner message on standard error: one line, whatever the text it echoes holds, written
// whole, so that the stopping thread's line never lands inside it.
void print_message(const char* severity, const std::string& text) {
  std::cerr << (std::string(severity) + ": " + qor::host::escape_control_characters(text) + "\n");
}

// Standard output and standard error flushed at the end of the run: a listing that could not
// be written (a full device, a closed pipe) fails the run, with a message when standard error
// still takes one.
int finish_output(int exit_status) {
  std::cout.flush();
  const bool listing_failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout;
  const int listing_errno = errno;
  if (listing_failed) {
    print_message("ERROR", std::string("The listing could not be written to standard output: ") +
                               std::strerror(listing_errno) + ".");
  }
  std::cerr.flush();
  const bool log_failed = std::fflush(stderr) != 0 || std::ferror(stderr) != 0 || !std::cerr;
  if ((listing_failed || log_failed) && (exit_status == 0 || exit_status == 1)) return 2;
  return exit_status;
}

// The status of a part of the program that the runner refuses before the module sees it.
constexpr int kRefusedStatus = 2000;
// The status of a step that ran out of memory.
constexpr int kOutOfMemoryStatus = 1016;

int exit_code_for(int worst) {
  if (worst == 0) return 0;
  return worst < 1000 ? 1 : 2;
}

HostConfig make_config(const RunnerArguments& args) {
  HostConfig config;
  config.data_dir = args.data_dir;
  config.libraries = args.libraries;
  config.options = args.options;
  config.json_path = args.json_path;
  config.html_path = args.html_path;
  config.progress = args.command == "run" && (args.progress || isatty(STDERR_FILENO) == 1);
  if (args.clock_step > 0) {
    // Readings from any thread each move the clock on by one step.
    auto readings = std::make_shared<std::atomic<long long>>(0);
    const double start = args.fixed_clock ? args.fixed_seconds : 0.0;
    const double step = args.clock_step;
    config.clock = [readings, start, step] { return start + step * static_cast<double>(++*readings); };
  } else if (args.fixed_clock) {
    double seconds = args.fixed_seconds;
    config.clock = [seconds] { return seconds; };
  }
  char resolved[4096];
  std::string lib = runner_folder() + "/../lib";
  config.lib_dir = realpath(lib.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
  return config;
}

// The date of the run for the HTML page: the test clock's when one is fixed, else today's, as
// "YYYY-MM-DD HH:MM" in local time.
std::string run_date(const RunnerArguments& args) {
  const std::time_t now = args.fixed_clock ? static_cast<std::time_t>(args.fixed_seconds) : std::time(nullptr);
  std::tm local{};
  char text[32] = {};
  if (args.fixed_clock ? gmtime_r(&now, &local) == nullptr : localtime_r(&now, &local) == nullptr) return {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// Creates the host runtime and loads the module into it. 0 on success; otherwise the
// runner's exit status, after saying what is wrong (nothing is left open).
int open_runtime_and_module(const RunnerArguments& args, HostRuntime** rt, LoadedModule* module) {
  std::string error;
  *rt = host_create_runtime(make_config(args), &error);
  if (*rt == nullptr) {
    print_message("ERROR", error);
    return kExitUsage;
  }
  std::string path = args.module_path.empty() ? default_module_path() : args.module_path;
  if (!load_module(path, host_interface(*rt), module, &error)) {
    print_message("ERROR", error);
    host_destroy_runtime(*rt);
    *rt = nullptr;
    return 2;
  }
  return 0;
}

// qor --version: the runner's name and the module's version words that say which build it is
// (release, branch, component, build date and time), with the path it was loaded from.
int run_version(const RunnerArguments& args) {
  HostRuntime* rt = nullptr;
  LoadedModule module;
  if (int exit_status = open_runtime_and_module(args, &rt, &module); exit_status != 0) return exit_status;
  std::uint64_t words[kVersionWordCount] = {};
  module.version(words);
  auto text = [&](int w) {
    return words[w] == 0 ? "" : reinterpret_cast<const char*>(static_cast<std::uintptr_t>(words[w]));
  };
  std::printf("qor: TOVARIN runner\n");
  std::printf("module %s release %s, branch %s, built %s\n", text(4), text(0), text(1), text(16));
  std::printf("loaded from %s\n", args.module_path.empty() ? default_module_path().c_str() : args.module_path.c_str());
  unload_module(&module);
  host_destroy_runtime(rt);
  return 0;
}

int run_info(const RunnerArguments& args) {
  HostRuntime* rt = nullptr;
  LoadedModule module;
  if (int exit_status = open_runtime_and_module(args, &rt, &module); exit_status != 0) return exit_status;
  const ImageInformation& im = *module.image;
  const ModuleDescriptor& d = *module.descriptor;
  std::printf("Image information: %s marker %08X release %s stamp %s built %s\n", im.text, im.marker,
              im.release, im.stamp, im.build_date);
  std::printf("Module descriptor:\n");
  std::printf("  image name   %.8s\n", d.image_name);
  std::printf("  levels       0x%X 0x%X\n", d.level, d.level_again);
  std::printf("  constants    %u %u 0x%08X %u\n", d.constants[0], d.constants[1], d.constants[2], d.constants[3]);
  std::uint64_t words[kVersionWordCount] = {};
  module.version(words);
  std::printf("Version words:\n");
  for (int w = 0; w < kVersionWordCount; ++w) {
    if (w == 3) {
      std::printf("  %2d  %llu\n", w, static_cast<unsigned long long>(words[w]));
    } else if (words[w] == 0) {
      std::printf("  %2d  0\n", w);
    } else {
      std::printf("  %2d  \"%s\"\n", w, reinterpret_cast<const char*>(static_cast<std::uintptr_t>(words[w])));
    }
  }
  unload_module(&module);
  host_destroy_runtime(rt);
  return 0;
}

// qor parse: how the program splits into steps and, with the module at hand, every
// statement node of each TOVARIN step as the parser leaves it, or with --state the
// procedure state and statement records as read (the step ends there).
int run_parse(const RunnerArguments& args, const std::string& source) {
  std::string error;
  HostRuntime* rt = host_create_runtime(make_config(args), &error);
  LoadedModule module;
  std::string path = args.module_path.empty() ? default_module_path() : args.module_path;
  bool have_module = rt != nullptr && load_module(path, host_interface(rt), &module, &error);
  if (!have_module) print_message("NOTE", "statement nodes are not shown: " + error);
  if (args.show_state) {
    qor::host::host_set_state_dump(&std::cout);
  } else {
    qor::host::host_set_statement_dump(&std::cout);
  }
  std::unique_ptr<qor::tables::TableRun> tables;  // the step's output manager needs a table system
  if (have_module) tables = std::make_unique<qor::tables::TableRun>(rt, qor::tables::TableRunOptions{});
  int worst = 0;
  for (const ProgramItem& item : split_program(source)) {
    switch (item.kind) {
      case ProgramItem::Kind::options:
        for (const auto& [name, value] : item.options) {
          std::printf("line %d: OPTIONS %s%s%s\n", item.line, name.c_str(), value.empty() ? "" : "=", value.c_str());
        }
        break;
      case ProgramItem::Kind::step: {
        std::printf("line %d: PROC %s: %s\n", item.line, item.procedure.c_str(), item.text.c_str());
        std::fflush(stdout);
        if (!have_module || item.procedure != "TOVARIN") break;
        HostStep step{item.procedure, item.text, item.line, item.statement_lines, item.statement_starts};
        tables->begin_step(item.procedure, nullptr);
        int status = host_run_step(rt, step, module.descriptor->procedure_main).status;
        tables->end_step(status);
        worst = std::max(worst, status);
        break;
      }
      case ProgramItem::Kind::error:
        std::printf("line %d: ERROR: %s\n", item.line, item.message.c_str());
        break;
    }
  }
  qor::host::host_set_statement_dump(nullptr);
  qor::host::host_set_state_dump(nullptr);
  tables.reset();
  if (have_module) unload_module(&module);
  if (rt != nullptr) host_destroy_runtime(rt);
  return exit_code_for(worst);
}

// The output data sets of every step (OUT=, BLUP=) are checked before the first step runs, as
// the --json and --html files are: a name that breaks the naming rule, a library that is not
// assigned, or a file that is the --json or --html file would fail its step only after the
// steps before it had run and written their outputs. The sentence for the first such output;
// empty when there is none.
std::string find_step_output_problem(HostRuntime* rt, const std::vector<ProgramItem>& items) {
  for (const ProgramItem& item : items) {
    if (item.kind != ProgramItem::Kind::step || item.procedure != "TOVARIN") continue;
    for (const NamedOutput& output : step_output_names(item)) {
      std::string problem = host_output_data_set_problem(rt, output.name);
      if (problem.empty()) continue;
      if (problem.ends_with(".")) problem.pop_back();
      return output.statement + " statement, line " + std::to_string(output.line) + ": " + problem +
             "; nothing was run.";
    }
  }
  return {};
}

int run_program(const RunnerArguments& args, const std::string& source) {
  HostRuntime* rt = nullptr;
  LoadedModule module;
  if (int exit_status = open_runtime_and_module(args, &rt, &module); exit_status != 0) return exit_status;
  const std::vector<ProgramItem> items = split_program(source);
  if (std::string problem = find_step_output_problem(rt, items); !problem.empty()) {
    print_message("ERROR", problem);
    unload_module(&module);
    host_destroy_runtime(rt);
    return kExitUsage;
  }
  std::string error;
  qor::tables::TableRunOptions table_options;
  table_options.listing.page_width = args.page_width;
  table_options.failure = {args.fail_table_operation, args.fail_table_operation_id, args.fail_table_status};
  table_options.json_path = args.json_path;
  table_options.html_path = args.html_path;
  table_options.html_page = {args.program, run_date(args)};
  qor::tables::TableRun tables(rt, table_options);
  if (args.dump == "levels") host_set_level_dump(&std::cout, kLevelsView);
  if (args.dump == "setup") host_set_level_dump(&std::cout, kSetupView);
  if (args.fail_allocation > 0) host_fail_nth_allocation(rt, args.fail_allocation);
  if (args.signal_point != TestSignalPoint::kNone) host_set_test_signal(args.signal_point, args.signal_number);
  int worst = 0;
  int step_number = 0;
  int given_up_step = 0;  // the step whose listing or files memory could not take
  const auto out_of_memory = [&](int number) {
    host_report_out_of_memory(rt);
    tables.give_up_files();
    if (given_up_step == 0) given_up_step = number;
  };
  // A part of the program that the runner refuses fails as a step does: its ERROR lines and
  // a closing note with the status, on standard error and in an entry of the JSON and HTML
  // files of its own.
  const auto refuse = [&](const std::string& name, bool procedure_step, const std::string& where,
                          const std::vector<std::string>& errors) {
    for (const std::string& text : errors) print_message("ERROR", text);
    const std::string closing_note = where + " ended with status " + std::to_string(kRefusedStatus) + ".";
    tables.add_refused_entry(name, procedure_step, kRefusedStatus, errors, closing_note);
    print_message("NOTE", closing_note);
    worst = std::max(worst, kRefusedStatus);
  };
  const auto statement_at = [](const ProgramItem& item) {
    const std::string what =
        item.procedure.empty() ? std::string("The program text") : qor::host::echoed_text(item.procedure) + " statement";
    return what + " (line " + std::to_string(item.line) + ")";
  };
  const auto run_item = [&](const ProgramItem& item) {
    if (item.kind == ProgramItem::Kind::error) {
      refuse(qor::host::echoed_text(item.procedure), false, statement_at(item),
             {"line " + std::to_string(item.line) + ": " + item.message});
      return;
    }
    if (item.kind == ProgramItem::Kind::options) {
      std::vector<std::string> errors;
      for (const auto& [name, value] : item.options) {
        if (!host_set_option(rt, name, value, &error)) {
          errors.push_back("line " + std::to_string(item.line) + ": " + error);
        }
      }
      if (!errors.empty()) refuse(item.procedure, false, statement_at(item), errors);
      return;
    }
    ++step_number;
    if (item.procedure != "TOVARIN") {
      const std::string name = qor::host::echoed_text(item.procedure);
      const std::string line = std::to_string(item.line);
      refuse(name, true, "PROC " + name + " (step " + std::to_string(step_number) + ", line " + line + ")",
             {"line " + line + ": The procedure " + name + " is not available."});
      return;
    }
    HostStep step{item.procedure, item.text, item.line, item.statement_lines, item.statement_starts};
    const auto closing_note = [&](int status) {
      return "PROC " + item.procedure + " (step " + std::to_string(step_number) + ", line " + std::to_string(item.line) +
             ") ended with status " + std::to_string(status) + ".";
    };
    int status = 0;
    try {
      tables.begin_step(item.procedure, &std::cout);
      status = host_run_step(rt, step, module.descriptor->procedure_main).status;
      tables.end_step(status, closing_note(status));
    } catch (const std::bad_alloc&) {
      // Memory ran out after the step, in its listing or files: the step fails as a step that
      // ran out of memory does (one message), and the JSON and HTML files are not written.
      out_of_memory(step_number);
      status = std::max(status, kOutOfMemoryStatus);
    }
    // A negative status is a failed operation's own code: the step failed.
    worst = std::max(worst, status < 0 ? 1000 : status);
    print_message("NOTE", closing_note(status));
  };
  for (const ProgramItem& item : items) {
    try {
      run_item(item);
    } catch (const std::bad_alloc&) {
      // Memory ran out in the runner's own work on this part of the program.
      out_of_memory(step_number);
      worst = std::max(worst, kOutOfMemoryStatus);
    }
  }
  host_set_level_dump(nullptr);
  if (tables.files_given_up()) {
    for (const std::string* path : {&args.json_path, &args.html_path}) {
      if (path->empty()) continue;
      print_message("WARNING", "The output file " + qor::host::echoed_text(*path) + " was not written: memory ran out while the tables of step " +
                                   std::to_string(given_up_step) + " were written; a file already there is as it was.");
    }
  } else {
    bool written = false;
    try {
      written = tables.write_files(&error);
    } catch (const std::bad_alloc&) {
      error = "Out of memory: the output files could not be written; files already there are as they were.";
      worst = std::max(worst, kOutOfMemoryStatus);
    }
    if (!written) {
      print_message("ERROR", error);
      worst = std::max(worst, 1012);
    }
  }
  unload_module(&module);
  host_destroy_runtime(rt);
  return exit_code_for(worst);
}

// The module's BLAS calls (dot products and vector updates) are small; a threaded BLAS spends
// more time waking and yielding its threads than computing, and the procedure's own threading
// is governed by THREADS and CPUCOUNT. Run the BLAS on the calling thread. The BLAS comes with
// the module, which the build links to the serial OpenBLAS through its run path when it is
// installed: nothing to do then. A threaded one reads its thread count when it loads, so the
// count set here before the module is loaded is enough. Only a threaded BLAS that a build of
// the runner itself links has started (and spins) its threads before main: unless the user
// chose a thread count, the runner then starts itself again once with the count set, and also
// sets it at run time.
void use_single_threaded_blas(char** argv) {
  constexpr const char* kThreadsVariable = "OPENBLAS_NUM_THREADS";
  using Parallel = int (*)();
  const auto parallel = reinterpret_cast<Parallel>(dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
  if (parallel == nullptr) {
    if (std::getenv(kThreadsVariable) == nullptr) setenv(kThreadsVariable, "1", 0);
    return;
  }
  if (parallel() == 0) return;
  if (std::getenv(kThreadsVariable) == nullptr && setenv(kThreadsVariable, "1", 0) == 0) {
    execv("/proc/self/exe", argv);  // returns only when it fails: go on in this process
  }
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
}

int run_command(int argc, char** argv) {
  RunnerArguments args;
  std::string error;
  if (!parse_command_line(argc, argv, &args, &error) || !read_test_hooks(
                                                         [](const char* name) -> const char* { return std::getenv(name); },
                                                         &args, &error)) {
    print_message("ERROR", error + ".");
    print_message("NOTE", "'qor --help' shows the usage.");
    return kExitUsage;
  }
  if (args.command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (args.command == "version") return run_version(args);
  if (args.command == "info") return run_info(args);
  std::string source;
  if (!read_program(args.program, &source, &error)) {
    print_message("ERROR", error);
    return kExitNoInput;
  }
  if (args.command == "parse") return run_parse(args, source);
  if (std::string problem = library_file_problem(args); !problem.empty()) {
    print_message("ERROR", problem + ".");
    return kExitUsage;
  }
  if (std::string conflict = find_output_conflict(args); !conflict.empty()) {
    print_message("ERROR", conflict);
    return kExitUsage;
  }
  return run_program(args, source);
}

}  // namespace

int main(int argc, char** argv) {
  use_single_threaded_blas(argv);
  start_stop_on_signals();
  qor::abi::keep_heap_on_large_pages();
  const int exit_status = run_command(argc, argv);
  // A stop that began before the end ends the process itself, by its signal.
  host_wait_for_stop();
  return finish_output(exit_status);
}
