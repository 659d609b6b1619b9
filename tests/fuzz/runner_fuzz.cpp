// Fuzz target: a whole program file down the runner's path in one process: the program
// splitter, OPTIONS statements, and each procedure step through the host parser, the module's
// statement readers, the BY-group set-up and the data pass over a tiny data set. A fresh host
// runtime serves each input. Any crash, hang, leak or sanitizer report is a fault; so is a
// step that ends with status 0 after an ERROR message, and so is a statement of the input that
// is neither read nor named in an ERROR: the splitter must place every statement in a step, an
// OPTIONS item or an error item, and the parser must begin every statement of a step that
// reports no ERROR.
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
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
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

// The statements of a program as the language cuts them, found here on their own: the text up
// to each ";" outside quotes and /* */ comments, without the "* ... ;" comment statements and
// the statements of blanks alone (blanks: ASCII white space, U+00A0, U+200B, U+FEFF).
struct SourceStatement {
  int line;          // of its first character that is not a blank
  std::string word;  // its first word, upper case
};

struct SourceCut {
  std::vector<SourceStatement> statements;
  bool open = false;  // a comment or quoted text is not closed: the statements end there
};

SourceCut cut_source(const std::string& src) {
  SourceCut cut;
  const auto blank = [&](std::size_t i) -> std::size_t {
    if (std::isspace(static_cast<unsigned char>(src[i]))) return 1;
    for (const char* b : {"\xC2\xA0", "\xE2\x80\x8B", "\xEF\xBB\xBF"}) {
      if (src.compare(i, std::strlen(b), b) == 0) return std::strlen(b);
    }
    return 0;
  };
  int line = 1;
  int start = 0;  // line of the statement's first character, 0 before it
  std::string word;
  bool in_word = true;
  const auto take = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) line += src[k] == '\n' ? 1 : 0;
  };
  for (std::size_t i = 0; i < src.size();) {
    if (src.compare(i, 2, "/*") == 0) {
      const std::size_t close = src.find("*/", i + 2);
      if (close == std::string::npos) {
        cut.open = true;
        return cut;
      }
      take(i, close + 2);
      in_word = in_word && start == 0;
      i = close + 2;
      continue;
    }
    if (const std::size_t b = blank(i); b > 0) {
      take(i, i + b);
      if (start != 0) in_word = false;
      i += b;
      continue;
    }
    const char c = src[i];
    if (c == ';') {
      if (start != 0) cut.statements.push_back({start, word});
      start = 0;
      word.clear();
      in_word = true;
      ++i;
      continue;
    }
    if (start == 0 && c == '*') {
      const std::size_t semi = src.find(';', i);
      const std::size_t stop = semi == std::string::npos ? src.size() : semi + 1;
      take(i, stop);
      i = stop;
      continue;
    }
    if (start == 0) start = line;
    if (c == '\'' || c == '"') {
      std::size_t k = i + 1;
      while (k < src.size() && !(src[k] == c && (k + 1 >= src.size() || src[k + 1] != c))) k += src[k] == c ? 2 : 1;
      if (k >= src.size()) {
        cut.open = true;
        return cut;
      }
      take(i, k + 1);
      in_word = false;
      i = k + 1;
      continue;
    }
    if (in_word && (std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    } else {
      in_word = false;
    }
    ++i;
  }
  if (start != 0) cut.statements.push_back({start, word});
  return cut;
}

// Every statement of the source is in an item the splitter made: a step (its PROC statement
// or one of its statements), an OPTIONS item or an error item, matched by line; RUN and QUIT
// end a step. After a comment or quoted text that is not closed, the statements of the step it
// falls in are named by that error.
void check_every_statement_placed(const std::string& source, const std::vector<ProgramItem>& items) {
  const SourceCut cut = cut_source(source);
  std::multiset<int> placed;
  bool cut_error = false;
  for (const ProgramItem& item : items) {
    if (item.kind == ProgramItem::Kind::step) {
      placed.insert(item.statement_lines.begin(), item.statement_lines.end());
    } else {
      placed.insert(item.line);
      // An error that keeps a step from running names that step's statements.
      placed.insert(item.statement_lines.begin(), item.statement_lines.end());
      if (item.kind == ProgramItem::Kind::error && item.procedure.empty() &&
          item.message.find("is not closed") != std::string::npos) {
        cut_error = true;
      }
    }
  }
  if (cut.open != cut_error) {
    std::fprintf(stderr, "the splitter and the program disagree on a comment or quoted text not closed\n");
    std::abort();
  }
  int open_step = 0;  // line of the PROC statement of the step open at the end, 0 for none
  for (const SourceStatement& st : cut.statements) {
    if (st.word == "PROC") open_step = st.line;
    if (st.word == "RUN" || st.word == "QUIT") open_step = 0;
  }
  for (const SourceStatement& st : cut.statements) {
    if (st.word == "RUN" || st.word == "QUIT") continue;
    if (cut_error && open_step != 0 && st.line >= open_step) continue;
    const auto at = placed.find(st.line);
    if (at == placed.end()) {
      std::fprintf(stderr, "the statement of line %d is neither read nor named in an ERROR\n", st.line);
      std::abort();
    }
    placed.erase(at);
  }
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
  const std::vector<ProgramItem> items = split_program(source);
  check_every_statement_placed(source, items);
  for (const ProgramItem& item : items) {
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
    const StepResult result = host_run_step(
        runtime, HostStep{item.procedure, item.text, item.line, item.statement_lines, item.statement_starts}, &run_procedure);
    // A step that reported an error never ends as a success.
    const bool error = logged_error(log.str().substr(log_before));
    if (result.status == 0 && error) {
      std::fprintf(stderr, "a step ended with status 0 after an error:\n%s\n", log.str().c_str());
      std::abort();
    }
    // Without an error, the parser began every statement of the step.
    if (!error && result.statements_read != static_cast<int>(item.statements.size())) {
      std::fprintf(stderr, "the parser began %d of the step's %zu statements and named none in an ERROR:\n%s\n",
                   result.statements_read, item.statements.size(), log.str().c_str());
      std::abort();
    }
  }
  host_destroy_runtime(runtime);
  return 0;
}
