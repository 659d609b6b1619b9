// CSV-header data sets for the parser (see csv_header_data_sets.h). A member name must be
// letters, digits and underscores, so a statement can never name a path; output data sets
// are accepted by name and never written here.
#include "csv_header_data_sets.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "qor/abi/dataset.h"
#include "qor/host/host.h"
#include "qor/host/parser/statement_parser.h"

namespace qor::host {
namespace {

struct CsvDataSet {
  std::vector<std::string> names;
  std::vector<bool> numeric;
};

std::mutex g_mutex;
std::deque<CsvDataSet> g_open;  // handles stay valid for the life of the process
std::deque<DataSetRequest> g_requests;

std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) {
      out.push_back(field);
      field.clear();
    } else if (c != '\r') {
      field.push_back(c);
    }
  }
  out.push_back(field);
  return out;
}

bool reads_as_number(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos || s.substr(b) == ".") return true;
  char* end = nullptr;
  std::strtod(s.c_str() + b, &end);
  while (*end == ' ') ++end;
  return *end == '\0';
}

// "lib.member" or "member" -> lower-case member; empty when not a plain name.
std::string member_of(const std::string& name) {
  std::string member = name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
  if (member.empty()) return "";
  for (char& c : member) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return member;
}

// A secondary input is only named: a request that the host's open operation reads later.
void* name_secondary_input(const std::string& name, const std::string& member) {
  DataSetRequest& request = g_requests.emplace_back();
  std::memset(&request, 0, sizeof request);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) std::strncpy(request.library, name.substr(0, dot).c_str(), sizeof request.library - 1);
  std::strncpy(request.member, member.c_str(), sizeof request.member - 1);
  return &request;
}

void* open_csv(HostRuntime* rt, const std::string& name, const std::string&, int direction) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string member = member_of(name);
  if (member.empty()) return nullptr;
  if (direction == kNameSecondaryInput) return name_secondary_input(name, member);
  CsvDataSet ds;
  if (direction == 1) {
    std::ifstream in(host_config(rt).data_dir + "/" + member + ".csv");
    std::string header, row;
    if (!in || !std::getline(in, header)) return nullptr;
    ds.names = split_csv_line(header);
    std::vector<std::string> first;
    if (std::getline(in, row)) first = split_csv_line(row);
    for (size_t i = 0; i < ds.names.size(); ++i) ds.numeric.push_back(i >= first.size() || reads_as_number(first[i]));
  }
  g_open.push_back(std::move(ds));
  return &g_open.back();
}

void* default_csv(HostRuntime*, int direction) {
  if (direction == 1) return nullptr;  // no previous data set to default to
  std::lock_guard<std::mutex> lock(g_mutex);
  g_open.emplace_back();
  return &g_open.back();
}

int csv_count(void* ds) { return static_cast<int>(static_cast<CsvDataSet*>(ds)->names.size()); }
std::string csv_name(void* ds, int i) { return static_cast<CsvDataSet*>(ds)->names[i]; }
bool csv_numeric(void* ds, int i) { return static_cast<CsvDataSet*>(ds)->numeric[i]; }

const ParserDataSetAccess kAccess = {&open_csv, &default_csv, &csv_count, &csv_name, &csv_numeric, nullptr};

}  // namespace

const ParserDataSetAccess& csv_header_data_set_access() { return kAccess; }

}  // namespace qor::host
