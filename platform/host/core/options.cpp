// Host system options: THREADS / NOTHREADS (default on), CPUCOUNT (default the processors the
// process may run on), VALIDVARNAME and DEBUG; set from OPTIONS statements and --option, read by the
// module through host_get_numeric_option, host_get_char_option and host_get_setting_text.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <thread>

#include "qor/host/echoed_text.h"
#include "qor/host/parallel.h"
#include "runtime_internal.h"

namespace {

std::string upper(std::string_view text) {
  std::string s(text);
  // The cast matters for bytes above 127: where char is signed they are negative, and toupper is
  // undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Turns a name from the module into the key the getters compare. A negative length means the name
// ends at its NUL; otherwise reading stops at the length or an earlier NUL. Trailing blanks go, so
// "threads  " with length 9 gives THREADS. A null name gives an empty key, which matches no
// option.
std::string name_of(const char* name, std::int64_t length) {
  if (name == nullptr) return {};
  std::size_t n = length < 0 ? std::strlen(name) : strnlen(name, static_cast<std::size_t>(length));
  std::string s(name, n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return upper(s);
}

std::int32_t get_numeric_option(const char* name, std::int64_t length, std::int64_t, std::int64_t,
                                std::int64_t, double* value, std::int64_t, std::int64_t) {
  HostRuntime& rt = host_runtime();
  std::string key = name_of(name, length);
  if (value == nullptr) return -1;
  if (key == "THREADS") *value = rt.options.threads ? 1.0 : 0.0;
  else if (key == "CPUCOUNT") *value = rt.options.cpucount;
  else return -1;
  return 0;
}

// `value_length` holds the buffer's capacity on entry and the number of bytes copied on return. A
// longer value is cut without an error and no NUL is added: with capacity 4, STANDARD comes back
// as STAN, length 4, result 0.
std::int32_t get_char_option(const char* name, std::int64_t length, std::int64_t, std::int64_t,
                             std::int64_t, char** buffer, std::int32_t* value_length, std::int64_t,
                             void*) {
  HostRuntime& rt = host_runtime();
  std::string key = name_of(name, length);
  const std::string* value = nullptr;
  if (key == "VALIDVARNAME") value = &rt.options.validvarname;
  else if (key == "DEBUG") value = &rt.options.debug;
  if (value == nullptr || buffer == nullptr || *buffer == nullptr || value_length == nullptr) return -1;
  std::size_t capacity = *value_length > 0 ? static_cast<std::size_t>(*value_length) : 0;
  std::size_t n = std::min(capacity, value->size());
  std::memcpy(*buffer, value->data(), n);
  *value_length = static_cast<std::int32_t>(n);
  return 0;
}

// The pointer leads into the runtime's own string, so it holds only until DEBUG is set again or
// the runtime is destroyed. An empty setting reads as null, the same as an unknown name.
const char* get_setting_text(const char* name, void*) {
  HostRuntime& rt = host_runtime();
  if (name_of(name, -1) == "DEBUG" && !rt.options.debug.empty()) return rt.options.debug.c_str();
  return nullptr;
}

std::int32_t max_name_length() { return 32; }

std::int32_t session_encoding(std::int32_t) { return host_runtime().national_language.encoding; }

}  // namespace

bool host_set_option(HostRuntime* rt, const std::string& name, const std::string& value,
                     std::string* error) {
  std::string key = upper(name);
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  if (key == "THREADS" || key == "NOTHREADS") {
    // THREADS alone or THREADS=1 turns the threads on, THREADS=0 off; NOTHREADS the other way.
    if (!value.empty() && value != "1" && value != "0") {
      return fail("The value '" + qor::host::echoed_text(value) + "' is not valid for " + key + "= (1 or 0, or " + key +
                  " alone).");
    }
    // An empty value counts as 1, because only "0" makes the right side false. NOTHREADS alone
    // gives false == true, so off; NOTHREADS=0 gives false == false, so on.
    rt->options.threads = (key == "THREADS") == (value != "0");
  } else if (key == "CPUCOUNT") {
    std::string v = upper(value);
    if (v == "ACTUAL") {
      rt->options.cpucount = qor::host::usable_cpus();
      return true;
    }
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The end check refuses trailing text such as "4x", and the error code refuses empty or
    // overflowing input. The number is not held to the usable processors here: loop_threads takes
    // the smaller of the two, while get_numeric_option still reports the number as set.
    if (ec != std::errc{} || end != v.data() + v.size() || n < 1 || n > 1024) {
      return fail("The value '" + qor::host::echoed_text(value) + "' is not valid for CPUCOUNT= (1 to 1024 or ACTUAL).");
    }
    rt->options.cpucount = n;
  } else if (key == "VALIDVARNAME") {
    std::string v = upper(value);
    if (v != "STANDARD" && v != "ANY") {
      return fail("The value '" + qor::host::echoed_text(value) + "' is not valid for VALIDVARNAME= (STANDARD or ANY).");
    }
    rt->options.validvarname = v;
  } else if (key == "DEBUG") {
    rt->options.debug = value;
  } else if (key.size() > 1 && key[0] == '_') {
    // A lone underscore does not get here and is reported as unknown.
    return host_set_test_option(rt, key, value, error);
  } else {
    return fail("The option " + qor::host::echoed_text(name) + " is not known.");
  }
  return true;
}

void install_option_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_get_numeric_option>(rt, &get_numeric_option);
  host_register_op<op::host_get_char_option>(rt, &get_char_option);
  host_register_op<op::host_get_setting_text>(rt, &get_setting_text);
  host_register_op<op::host_max_name_length>(rt, &max_name_length);
  host_register_op<op::host_session_encoding>(rt, &session_encoding);
}
