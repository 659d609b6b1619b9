// Variable-list expansion against the data set's variables in data-set order; a variable's
// number is its position counted from 1. Names match
// without regard to case. A numbered range needs one common prefix and every variable of
// the range to exist; positional ranges need the first name at or before the last.
#include "variable_lists.h"

#include <cctype>

namespace qor::host {
namespace {

// The casts to unsigned char are needed because toupper is undefined for negative values other
// than EOF, which a plain char above 127 can be.
bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool has_prefix(const std::string& name, const std::string& prefix) {
  // The length test comes first so that a name shorter than the prefix fails at once. An empty
  // prefix matches every name.
  return name.size() >= prefix.size() && same_name(name.substr(0, prefix.size()), prefix);
}

// Returns a position counted from 0, or -1 when no name matches; callers add 1 before they store
// it. The first match wins.
int find_variable(ParserHost& host, void* ds, const std::string& name) {
  int n = host.variable_count(ds);
  for (int i = 0; i < n; ++i)
    if (same_name(host.variable_name(ds, i), name)) return i;
  return -1;
}

// Splits "abc12" into "abc" and 12; false without a numeric suffix.
bool split_numbered(const std::string& name, std::string& stem, long& number, size_t& digits) {
  // Walks back over the trailing digits: for "abc12" i goes from 5 to 3, which leaves the stem
  // "abc" and two digits.
  size_t i = name.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
  // Refuses a name with no trailing digits and one made up of digits alone, which would have an
  // empty stem.
  if (i == name.size() || i == 0) return false;
  stem = name.substr(0, i);
  digits = name.size() - i;
  // Nine digits give at most 999999999, which fits even a 32-bit long, so stol cannot overflow.
  if (digits > 9) return false;
  number = std::stol(name.substr(i));
  return true;
}

}  // namespace

// Appends to `out` without clearing it or removing duplicates, so a caller can collect several
// items in one list. A numbered range that fails on a missing name leaves the numbers found before
// it in `out`.
bool expand_variable_item(ParserHost& host, void* ds, VariableForm form,
                          const std::vector<std::string>& names, std::vector<int32_t>& out,
                          VariableListError& error) {
  const int count = host.variable_count(ds);
  // Always returns false, so that each error exit can fill `error` and leave in one statement.
  auto fail = [&](ParserMessage id, std::vector<std::string> args) {
    error = {id, std::move(args)};
    return false;
  };
  auto need = [&](const std::string& name, int& index) {
    index = find_variable(host, ds, name);
    return index >= 0;
  };
  switch (form) {
    case VariableForm::kName: {
      int i;
      // The size test must stay first: it keeps names[0] from being read when the list is empty.
      if (names.size() != 1 || !need(names[0], i))
        return fail(ParserMessage::kVariableNotFound, {names.empty() ? "?" : names[0]});
      out.push_back(i + 1);
      return true;
    }
    case VariableForm::kNumberedRange: {
      std::string text = names.size() == 2 ? names[0] + "-" + names[1] : "?";
      std::string s1, s2;
      long a, b;
      size_t d1, d2;
      // The order of the tests matters: the size guards both accesses, and the stems are compared
      // only after both splits have filled them. Stems match without regard to case, so x1-X3 is
      // accepted.
      if (names.size() != 2 || !split_numbered(names[0], s1, a, d1) ||
          !split_numbered(names[1], s2, b, d2) || !same_name(s1, s2))
        return fail(ParserMessage::kBadVariableRange,
                    {text, "both names need the same prefix followed by a number"});
      // Equal numbers pass, and x2-x2 yields one variable.
      if (a > b) return fail(ParserMessage::kBadVariableRange, {text, "the first number is larger than the last"});
      // Bounds the loop below, since each of its steps searches the data set by name.
      if (b - a > 100000) return fail(ParserMessage::kBadVariableRange, {text, "the range is too long"});
      for (long k = a; k <= b; ++k) {
        int i;
        if (!need(s1 + std::to_string(k), i)) return fail(ParserMessage::kVariableNotFound, {s1 + std::to_string(k)});
        // The result follows the numbers in the names, not data-set order: if x1, x2 and x3 stand
        // at positions 5, 2 and 9, `out` receives 5, 2, 9.
        out.push_back(i + 1);
      }
      return true;
    }
    case VariableForm::kPositionalRange:
    case VariableForm::kNumericRange:
    case VariableForm::kCharacterRange: {
      const char* joiner = form == VariableForm::kPositionalRange ? "--"
                           : form == VariableForm::kNumericRange  ? "-NUMERIC-"
                                                                   : "-CHARACTER-";
      std::string text = names.size() == 2 ? names[0] + joiner + names[1] : "?";
      int i, j;
      if (names.size() != 2) return fail(ParserMessage::kBadVariableRange, {text, "two names are needed"});
      if (!need(names[0], i)) return fail(ParserMessage::kVariableNotFound, {names[0]});
      if (!need(names[1], j)) return fail(ParserMessage::kVariableNotFound, {names[1]});
      if (i > j) return fail(ParserMessage::kBadVariableRange, {text, "the first variable comes after the last in the data set"});
      // `out` may already hold earlier items, so an empty result shows as an unchanged size and
      // not as an empty vector.
      size_t before = out.size();
      // Both ends are included, and the type filter applies to them too. With a numeric, b
      // character and c numeric at positions 1 to 3, a--c gives 1 2 3, a-NUMERIC-c gives 1 3 and
      // a-CHARACTER-c gives 2.
      for (int k = i; k <= j; ++k) {
        if (form == VariableForm::kNumericRange && !host.variable_is_numeric(ds, k)) continue;
        if (form == VariableForm::kCharacterRange && host.variable_is_numeric(ds, k)) continue;
        out.push_back(k + 1);
      }
      if (out.size() == before) return fail(ParserMessage::kNoVariables, {text});
      return true;
    }
    case VariableForm::kPrefix: {
      std::string prefix = names.empty() ? "" : names[0];
      size_t before = out.size();
      for (int k = 0; k < count; ++k)
        if (has_prefix(host.variable_name(ds, k), prefix)) out.push_back(k + 1);
      if (out.size() == before) return fail(ParserMessage::kNoVariables, {prefix + ":"});
      return true;
    }
    case VariableForm::kAllNumeric:
    case VariableForm::kAllCharacter:
    case VariableForm::kAll: {
      size_t before = out.size();
      // kAll meets neither filter and takes every variable, so it fails only on a data set without
      // variables.
      for (int k = 0; k < count; ++k) {
        bool numeric = host.variable_is_numeric(ds, k);
        if (form == VariableForm::kAllNumeric && !numeric) continue;
        if (form == VariableForm::kAllCharacter && numeric) continue;
        out.push_back(k + 1);
      }
      if (out.size() == before)
        return fail(ParserMessage::kNoVariables, {form == VariableForm::kAll ? "_ALL_"
                                                  : form == VariableForm::kAllNumeric ? "_NUMERIC_"
                                                                                      : "_CHARACTER_"});
      return true;
    }
  }
  // Reached only with a form value outside the enumerators, since every case above returns.
  return fail(ParserMessage::kBadVariableRange, {"?", "unknown form"});
}

}  // namespace qor::host
