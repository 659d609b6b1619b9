// Compares a listing with its golden file: the words and the line structure exactly, the numbers
// with a tolerance. Another CPU or BLAS kernel rounds differently, and an optimizer's path
// amplifies that: gradients and changes in the iteration history move by up to about 1e-8
// relative between OpenBLAS kernels, and a printed value can then round to the next digit. The
// last iterate of a run lies at the optimum, where the gradient is rounding of a few 1e-8 that
// differs by 10% between kernels. A number therefore matches when it is within 1e-7 relative
// (plus 1e-8 absolute) of the golden one, or when the two differ by at most one unit of the last
// printed digit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace qor::testing {

struct NumberTolerance {
  double relative = 1e-7;
  double absolute = 1e-8;
};

// A whole token as a number, with the count of digits after its decimal point; false for text.
inline bool parse_printed_number(const std::string& token, double* value, int* decimals) {
  if (token.empty()) return false;
  const char* begin = token.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end != begin + token.size() || !std::isfinite(v)) return false;
  if (token.find_first_of("0123456789") == std::string::npos) return false;
  if (token.find_first_of("xXpP") != std::string::npos) return false;  // no hexadecimal forms
  int d = 0;
  const std::size_t dot = token.find('.');
  if (dot != std::string::npos) {
    std::size_t i = dot + 1;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i, ++d;
  }
  if (token.find_first_of("eE") != std::string::npos) d = -1;  // scientific: no digit rule
  *value = v;
  *decimals = d;
  return true;
}

inline bool printed_numbers_match(double a, int da, double b, int db, const NumberTolerance& tol) {
  const double diff = std::fabs(a - b);
  if (diff <= tol.relative * std::max(std::fabs(a), std::fabs(b)) + tol.absolute) return true;
  if (da >= 0 && db >= 0) {
    const double unit = std::pow(10.0, -std::min(da, db));
    if (diff <= unit * (1 + 1e-9)) return true;
  }
  return false;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  if (!text.empty() && text.back() == '\n') lines.push_back("");
  return lines;
}

inline std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Empty when the texts match; otherwise the first difference, with its line number.
inline std::string compare_listing(const std::string& actual, const std::string& expected,
                                   const NumberTolerance& tol = {}) {
  const std::vector<std::string> a = split_lines(actual), e = split_lines(expected);
  const std::size_t n = std::min(a.size(), e.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == e[i]) continue;
    const std::vector<std::string> wa = split_words(a[i]), we = split_words(e[i]);
    bool same = wa.size() == we.size();
    for (std::size_t k = 0; same && k < wa.size(); ++k) {
      if (wa[k] == we[k]) continue;
      double va, ve;
      int da, de;
      same = parse_printed_number(wa[k], &va, &da) && parse_printed_number(we[k], &ve, &de) &&
             printed_numbers_match(va, da, ve, de, tol);
    }
    if (!same) return "line " + std::to_string(i + 1) + ":\n  actual:   " + a[i] + "\n  expected: " + e[i];
  }
  if (a.size() != e.size())
    return "line counts differ: " + std::to_string(a.size()) + " actual, " + std::to_string(e.size()) + " expected";
  return "";
}

}  // namespace qor::testing
