// Command-line parsing of the runner (see command_line.h).
#include "command_line.h"

const char kUsage[] =
    "usage: qor run PROGRAM [--data DIR] [--lib NAME=DIR]... [--option NAME=VALUE]...\n"
    "                       [--json FILE] [--html FILE] [--module PATH] [--dump levels]\n"
    "       qor info [--module PATH]\n"
    "       qor parse PROGRAM [--module PATH]\n";

namespace {

bool split_pair(const std::string& text, std::pair<std::string, std::string>* out) {
  std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *out = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

}  // namespace

bool parse_command_line(int argc, char** argv, RunnerArguments* args, std::string* error) {
  if (argc < 2) {
    *error = "no command given";
    return false;
  }
  args->command = argv[1];
  if (args->command != "run" && args->command != "info" && args->command != "parse") {
    *error = "unknown command '" + args->command + "'";
    return false;
  }
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = "the option " + a + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--data") {
      if (!value(&args->data_dir)) return false;
    } else if (a == "--json") {
      if (!value(&args->json_path)) return false;
    } else if (a == "--html") {
      if (!value(&args->html_path)) return false;
    } else if (a == "--module") {
      if (!value(&args->module_path)) return false;
    } else if (a == "--dump") {
      if (!value(&args->dump)) return false;
      if (args->dump != "levels") {
        *error = "the option --dump takes 'levels', not '" + args->dump + "'";
        return false;
      }
    } else if (a == "--lib" || a == "--option") {
      if (!value(&v)) return false;
      std::pair<std::string, std::string> pair;
      if (!split_pair(v, &pair)) {
        *error = "the option " + a + " takes NAME=VALUE, not '" + v + "'";
        return false;
      }
      (a == "--lib" ? args->libraries : args->options).push_back(pair);
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return false;
    } else if (args->program.empty() && args->command != "info") {
      args->program = a;
    } else {
      *error = "unexpected argument '" + a + "'";
      return false;
    }
  }
  if (args->command != "info" && args->program.empty()) {
    *error = "no program file given";
    return false;
  }
  return true;
}
