// Text services of the session: name equality and folded comparison (case-insensitive,
// blank-padded), upper-casing a buffer, name normalization (no change: names are kept as
// given) and the 16-character number field.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "dataset/formats.h"
#include "runtime_internal.h"

namespace {

unsigned char fold(char c) { return static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c))); }

std::int32_t compare_folded(const char* a, std::int64_t la, const char* b, std::int64_t lb, std::int64_t) {
  if (a == nullptr) la = 0;
  if (b == nullptr) lb = 0;
  std::int64_t n = la > lb ? la : lb;
  for (std::int64_t i = 0; i < n; ++i) {
    unsigned char ca = i < la ? fold(a[i]) : ' ';
    unsigned char cb = i < lb ? fold(b[i]) : ' ';
    if (ca != cb) return ca < cb ? -static_cast<std::int32_t>(i + 1) : static_cast<std::int32_t>(i + 1);
  }
  return 0;
}

std::int32_t names_equal(const char* a, const char* b, std::int64_t length) {
  return compare_folded(a, length, b, length, 0) == 0 ? 1 : 0;
}

void upcase_buffer(char* buffer, std::int64_t length, char*) {
  for (std::int64_t i = 0; buffer != nullptr && i < length; ++i) buffer[i] = static_cast<char>(fold(buffer[i]));
}

void normalize_name(std::int32_t, char*, std::int64_t) {}

// The value in a field of |width| characters by the data-set service's formats (FORMATS.md):
// right-aligned for a positive width, NUL-terminated text for a negative one.
void format_number(double value, std::int32_t width, std::int32_t decimals, char* buffer) {
  qor::host::dataset::format_number_field(value, width, decimals, buffer);
}

std::int32_t math_error(void*) { return 0; }

}  // namespace

void install_text_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_compare_folded>(rt, &compare_folded);
  host_register_op<op::host_names_equal>(rt, &names_equal);
  host_register_op<op::host_upcase_buffer>(rt, &upcase_buffer);
  host_register_op<op::host_normalize_name>(rt, &normalize_name);
  host_register_op<op::host_format_number>(rt, &format_number);
  host_register_op<op::host_math_error>(rt, &math_error);
}
