// Host operations behind the module's effect-list routine: variable look-up by name and by
// number, and the expansion of ranges, prefix lists and _NUMERIC_ / _CHARACTER_ into
// variable numbers.
#include <cctype>
#include <deque>
#include <string>
#include <vector>

#include "../core/runtime_internal.h"
#include "qor/abi/parser.h"
#include "qor/host/op_registry.h"
#include "qor/host/parser/parser_service.h"
#include "variable_lists.h"

namespace qor::host {
namespace {

// Names and numbers handed out during the current step; they stay valid for the step.
struct StepStore {
  // Compared by address only, to tell whether the stored texts belong to the step that is running.
  const HostStep* step = nullptr;
  // A deque, because appending to it moves no existing string: the c_str() pointers already handed
  // out stay good, even for short texts held inside the string object itself.
  std::deque<std::string> names;
  // Holds the latest expansion only; the next one overwrites it, so a caller reads or copies the
  // numbers first.
  std::vector<int32_t> numbers;
};
StepStore g_store;

StepStore& store_for_step() {
  // There is no hook at the end of a step: the first request under another step drops what the
  // previous one left, and pointers from that step end there.
  const HostStep* step = host_current_step(&host_runtime());
  if (step != g_store.step) {
    g_store = StepStore{};
    g_store.step = step;
  }
  return g_store;
}

std::string upper(std::string s) {
  // The cast keeps bytes above 0x7F from reaching toupper as negative values, which it does not
  // accept.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Compares without regard to case and returns 0 when found, 1 when not. Numbers count from 1 while
// the access counts from 0, so a match at i = 2 gives 3; of two equal names the first wins. On
// failure *number is left as it was.
int32_t find_variable(void* data_set, const char* name, int64_t length, int32_t* number) {
  const ParserDataSetAccess& a = host_parser_data_set_access();
  if (data_set == nullptr || name == nullptr) return 1;
  std::string wanted = upper(std::string(name, static_cast<size_t>(length)));
  int count = a.variable_count(data_set);
  for (int i = 0; i < count; ++i) {
    if (upper(a.variable_name(data_set, i)) == wanted) {
      *number = i + 1;
      return 0;
    }
  }
  return 1;
}

int32_t variable_info(void* data_set, int32_t number, const char** name, int32_t* length, int32_t* type) {
  const ParserDataSetAccess& a = host_parser_data_set_access();
  if (data_set == nullptr || number < 1 || number > a.variable_count(data_set)) return 1;
  // The access returns the name by value, so it is stored for the step before its pointer goes
  // out.
  const std::string& stored = store_for_step().names.emplace_back(a.variable_name(data_set, number - 1));
  *name = stored.c_str();
  *length = static_cast<int32_t>(stored.size());
  *type = a.variable_is_numeric(data_set, number - 1) ? 1 : 2;
  return 0;
}

int32_t variable_text(void* data_set, int32_t number, int64_t* line, const char** text, int32_t* length) {
  const ParserDataSetAccess& a = host_parser_data_set_access();
  if (data_set == nullptr || a.variable_first_text == nullptr || number < 1 || number > a.variable_count(data_set)) return 1;
  // Locals take the result first, so the caller's outputs change only on success.
  long at = 0;
  std::string value;
  if (!a.variable_first_text(data_set, number - 1, &at, &value)) return 1;
  const std::string& stored = store_for_step().names.emplace_back(std::move(value));
  *line = at;
  *text = stored.c_str();
  *length = static_cast<int32_t>(stored.size());
  return 0;
}

// Reports the parser's own message for a bad range or prefix.
class ExpansionHost : public ParserHost {
 public:
  // An expansion works on a data set that is already open, so both open calls just return null.
  void* open_data_set(const std::string&, const std::string&, int) override { return nullptr; }
  void* default_data_set(int) override { return nullptr; }
  int variable_count(void* ds) override { return host_parser_data_set_access().variable_count(ds); }
  std::string variable_name(void* ds, int i) override { return host_parser_data_set_access().variable_name(ds, i); }
  bool variable_is_numeric(void* ds, int i) override { return host_parser_data_set_access().variable_is_numeric(ds, i); }
  void write_log(const std::string&) override {}
  void issue_message(int number, const std::vector<std::string>& args) override {
    // Unused places stay empty strings and arguments past the fourth are dropped.
    const char* a[4] = {"", "", "", ""};
    for (size_t i = 0; i < args.size() && i < 4; ++i) a[i] = args[i].c_str();
    issue_host_message(host_runtime(), 176, number, a[0], a[1], a[2], a[3]);
  }
};

// Returns how many numbers were found, or -1 once the message is issued, with *numbers then left
// unset.
int32_t expand_variable_list(void* data_set, int32_t operation, const char* first, int32_t first_length,
                             const char* second, int32_t second_length, const int32_t** numbers) {
  StepStore& store = store_for_step();
  std::vector<std::string> names;
  // A null text adds no entry, so with only `second` given its name becomes names[0].
  if (first != nullptr) names.emplace_back(first, static_cast<size_t>(first_length));
  if (second != nullptr) names.emplace_back(second, static_cast<size_t>(second_length));
  store.numbers.clear();
  ExpansionHost host;
  VariableListError error;
  if (!expand_variable_item(host, data_set, static_cast<VariableForm>(operation), names, store.numbers, error)) {
    host.issue_message(static_cast<int>(error.id), error.args);
    return -1;
  }
  *numbers = store.numbers.data();
  // For a count of 0 the pointer may be null, so callers go by the count.
  return static_cast<int32_t>(store.numbers.size());
}

// The registered functions take no runtime argument, which is why those that need one call
// host_runtime().
void install_effect_list_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_expand_variable_list>(rt, &expand_variable_list);
  host_register_op<op::host_parser_find_variable>(rt, &find_variable);
  host_register_op<op::host_parser_variable_info>(rt, &variable_info);
  host_register_op<op::host_parser_variable_text>(rt, &variable_text);
}

QOR_HOST_SERVICES(install_effect_list_services);

}  // namespace
}  // namespace qor::host
