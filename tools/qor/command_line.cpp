// Command-line parsing of the runner (see command_line.h).
#include "command_line.h"

#include <charconv>

const char kUsage[] =
    "usage: qor run PROGRAM [--data DIR] [--lib NAME=DIR]... [--option NAME=VALUE]...\n"
    "                       [--json FILE] [--html FILE] [--module PATH] [--page-width N]\n"
    "                       [--fail-table-op N] [--fail-table-op-id ID]\n"
    "                       [--fail-table-status STATUS|benign] [--fixed-clock SECONDS]\n"
    "                       [--dump levels|setup]\n"
    "       qor info [--module PATH]\n"
    "       qor parse PROGRAM [--data DIR] [--module PATH] [--state]\n";

namespace {

bool split_pair(const std::string& text, std::pair<std::string, std::string>* out) {
  std::size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *out = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

// A whole decimal integer in [low, high].
bool parse_integer(const std::string& text, long long low, long long high, long long* out) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) return false;
  *out = value;
  return true;
}

bool parse_seconds(const std::string& text, double* out) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !(value >= 0)) return false;
  *out = value;
  return true;
}

// The host's benign status, in its negative form.
constexpr int kBenignTableStatus = static_cast<int>(0x8001F835u);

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
    } else if (a == "--state" && args->command == "parse") {
      args->show_state = true;
    } else if (a == "--json") {
      if (!value(&args->json_path)) return false;
    } else if (a == "--html") {
      if (!value(&args->html_path)) return false;
    } else if (a == "--module") {
      if (!value(&args->module_path)) return false;
    } else if (a == "--dump") {
      if (!value(&args->dump)) return false;
      if (args->dump != "levels" && args->dump != "setup") {
        *error = "the option --dump takes 'levels' or 'setup', not '" + args->dump + "'";
        return false;
      }
    } else if (a == "--page-width" || a == "--fail-table-op" || a == "--fail-table-op-id") {
      if (!value(&v)) return false;
      long long number = 0;
      bool ok = a == "--page-width" ? parse_integer(v, 20, 10000, &number)
                                    : parse_integer(v, 1, a == "--fail-table-op" ? (1LL << 62) : 65535, &number);
      if (!ok) {
        *error = "the option " + a + " takes a whole number in its range, not '" + v + "'";
        return false;
      }
      if (a == "--page-width") args->page_width = static_cast<int>(number);
      else if (a == "--fail-table-op") args->fail_table_operation = number;
      else args->fail_table_operation_id = static_cast<int>(number);
    } else if (a == "--fail-table-status") {
      if (!value(&v)) return false;
      long long number = 0;
      if (v == "benign") {
        args->fail_table_status = kBenignTableStatus;
      } else if (parse_integer(v, -2147483648LL, -1, &number)) {
        args->fail_table_status = static_cast<int>(number);
      } else {
        *error = "the option --fail-table-status takes a negative status or 'benign', not '" + v + "'";
        return false;
      }
    } else if (a == "--fixed-clock") {
      if (!value(&v)) return false;
      if (!parse_seconds(v, &args->fixed_seconds)) {
        *error = "the option --fixed-clock takes a number of seconds, not '" + v + "'";
        return false;
      }
      args->fixed_clock = true;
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
