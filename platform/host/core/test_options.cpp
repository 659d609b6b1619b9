// Numeric test options of the session ("_testthread", "_testthreadzlev", ...): set like the
// system options ("_NAME=value"), read by the module through the session's option set and
// host_option_lookup, where an absent or missing value answers -1.
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "qor/host/echoed_text.h"
#include "runtime_internal.h"

namespace {

// A negative length means the name ends at its NUL; otherwise it ends at the length or an earlier
// NUL. Trailing blanks go, so a padded "_abc  " becomes "_ABC". A null name gives an empty string.
std::string upper_name(const char* name, std::int64_t length) {
  std::string s;
  if (name == nullptr) return s;
  const std::size_t n = length < 0 ? std::strlen(name) : strnlen(name, static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The pointer is to the option map itself, which option_lookup casts back to the same map type.
void* session_option_set(void*) { return &host_runtime().options.test_options; }

std::int32_t option_lookup(void* option_set, const char* name, std::int64_t name_length, double* value,
                           std::int32_t type, std::int64_t) {
  if (option_set == nullptr || value == nullptr || type != 'N') return -1;
  const auto& options = *static_cast<std::map<std::string, double>*>(option_set);
  const auto it = options.find(upper_name(name, name_length));
  // A stored NaN marks a missing value and answers like an absent name, leaving *value untouched.
  if (it == options.end() || std::isnan(it->second)) return -1;
  *value = it->second;
  return 0;
}

}  // namespace

// The key is stored as given, while both lookups search in upper case without trailing blanks, so
// the key must already have that form to be found.
bool host_set_test_option(HostRuntime* rt, const std::string& key, const std::string& value,
                          std::string* error) {
  double number = std::numeric_limits<double>::quiet_NaN();
  if (!value.empty() && value != ".") {
    std::size_t used = 0;
    try {
      number = std::stod(value, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stod stops at the first character it cannot use: "12x" uses 2 of 3 characters and is
    // refused. "nan" is refused too, since NaN is kept for "missing".
    if (used != value.size() || std::isnan(number)) {
      if (error != nullptr) *error = "The value '" + qor::host::echoed_text(value) + "' is not valid for " + qor::host::echoed_text(key) + "= (a number).";
      return false;
    }
  }
  rt->options.test_options[key] = number;
  return true;
}

double host_test_option(HostRuntime* rt, const std::string& name) {
  if (rt == nullptr) return std::numeric_limits<double>::quiet_NaN();
  const auto it = rt->options.test_options.find(upper_name(name.c_str(), -1));
  return it == rt->options.test_options.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
}

void install_test_option_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_session_option_set>(rt, &session_option_set);
  host_register_op<op::host_option_lookup>(rt, &option_lookup);
}

QOR_HOST_SERVICES(install_test_option_services);
