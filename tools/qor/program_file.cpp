// The program-file splitter (see program_file.h). Works statement by statement: a statement
// is the text up to the next ';' outside quotes and comments; block comments become blanks
// (newlines kept, one blank for each of their characters, so that lines and columns hold),
// and so do the blanks that are not ASCII (a no-break space, say).
#include "program_file.h"

#include <algorithm>
#include <cctype>

#include "qor/host/echoed_text.h"
#include "qor/host/program_characters.h"

namespace {

using qor::host::blank_length;

struct Statement {
  std::string text;  // without the ';'
  int line;          // line of its first non-blank character
  int column;        // column of that character, in characters from 1
  bool terminated;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The first word of a statement (letters, digits, underscore), upper case.
std::string first_word(const std::string& text, std::size_t* end) {
  std::size_t i = text.find_first_not_of(" \t\r\n\v\f");
  std::size_t j = i;
  while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
  if (end != nullptr) *end = j;
  return i == std::string::npos ? std::string{} : upper(text.substr(i, j - i));
}

// Cuts the source into statements; a "* ... ;" comment statement is dropped. Returns false
// with `error` and its line for an unterminated comment or quoted text.
bool cut_statements(const std::string& src, std::vector<Statement>* out, std::string* error, int* error_line) {
  std::string cur;
  int line = 1;
  int column = 1;  // of src[i]
  int start_line = 0;
  int start_column = 0;
  std::size_t i = 0;
  // Moves past src[from, to), counting lines and columns.
  auto pass = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to;) {
      if (src[k] == '\n') {
        ++line;
        column = 1;
        ++k;
        continue;
      }
      const std::size_t length = qor::host::utf8_sequence_length(src, k);
      k += length == 0 ? 1 : length;
      ++column;
    }
  };
  auto begin_here = [&] {
    if (start_line != 0) return;
    start_line = line;
    start_column = column;
  };
  while (i < src.size()) {
    char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      int comment_line = line;
      std::size_t close = src.find("*/", i + 2);
      if (close == std::string::npos) {
        *error = "The comment that starts here is not closed.";
        *error_line = comment_line;
        return false;
      }
      for (std::size_t k = i; k < close + 2;) {
        const std::size_t length = src[k] == '\n' ? 1 : qor::host::utf8_sequence_length(src, k);
        cur.push_back(src[k] == '\n' ? '\n' : ' ');
        k += length == 0 ? 1 : length;
      }
      pass(i, close + 2);
      i = close + 2;
      continue;
    }
    if (const std::size_t blank = blank_length(src, i); blank > 0) {
      cur.push_back(blank == 1 ? c : ' ');
      pass(i, i + blank);
      i += blank;
      continue;
    }
    if (c == '*' && trim(cur).empty()) {
      // A comment statement: everything up to the next ';'.
      std::size_t semi = src.find(';', i);
      std::size_t stop = semi == std::string::npos ? src.size() : semi + 1;
      pass(i, stop);
      cur.clear();
      start_line = 0;
      i = stop;
      continue;
    }
    if (c == '\'' || c == '"') {
      begin_here();
      int quote_line = line;
      std::size_t k = i + 1;
      for (;;) {
        if (k >= src.size()) {
          *error = "The quoted text that starts here is not closed.";
          *error_line = quote_line;
          return false;
        }
        if (src[k] == c) {
          if (k + 1 < src.size() && src[k + 1] == c) {
            k += 2;  // doubled quote inside the text
            continue;
          }
          break;
        }
        ++k;
      }
      cur.append(src, i, k + 1 - i);
      pass(i, k + 1);
      i = k + 1;
      continue;
    }
    if (c == ';') {
      out->push_back(Statement{cur, start_line == 0 ? line : start_line, start_line == 0 ? column : start_column, true});
      cur.clear();
      start_line = 0;
      pass(i, i + 1);
      ++i;
      continue;
    }
    begin_here();
    const std::size_t length = std::max<std::size_t>(qor::host::utf8_sequence_length(src, i), 1);
    cur.append(src, i, length);
    pass(i, i + length);
    i += length;
  }
  if (!trim(cur).empty()) out->push_back(Statement{cur, start_line, start_column, false});
  return true;
}

// OPTIONS name name=value name='quoted value' ...
bool parse_options(const std::string& text, std::size_t from, ProgramItem* item) {
  std::size_t i = from;
  auto skip_space = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  for (;;) {
    skip_space();
    if (i >= text.size()) return true;
    std::size_t j = i;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
    if (j == i) {
      item->message = "The OPTIONS statement has an unexpected character '" + std::string(1, text[i]) + "'.";
      return false;
    }
    std::string name = upper(text.substr(i, j - i));
    i = j;
    skip_space();
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      skip_space();
      if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
        char q = text[i];
        std::size_t k = i + 1;
        while (k < text.size()) {
          if (text[k] == q) {
            if (k + 1 < text.size() && text[k + 1] == q) {
              value.push_back(q);
              k += 2;
              continue;
            }
            break;
          }
          value.push_back(text[k++]);
        }
        i = k + 1;
      } else {
        std::size_t k = i;
        while (k < text.size() && !std::isspace(static_cast<unsigned char>(text[k]))) ++k;
        value = text.substr(i, k - i);
        i = k;
      }
      if (value.empty()) {
        item->message = "The option " + qor::host::echoed_text(name) + "= has no value.";
        return false;
      }
    }
    item->options.emplace_back(name, value);
  }
}

// The line and column in the program file of the character at `offset` of the statement's
// text, at or after its first non-blank character.
std::pair<int, int> position_in(const Statement& st, std::size_t offset) {
  const std::size_t first = st.text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos || offset <= first) return {st.line, st.column};
  const std::size_t newline = st.text.rfind('\n', offset - 1);
  if (newline == std::string::npos || newline < first) {
    return {st.line, st.column + qor::host::characters_between(st.text, first, offset)};
  }
  int lines = 0;
  for (std::size_t k = first; k < offset; ++k) lines += st.text[k] == '\n' ? 1 : 0;
  return {st.line + lines, 1 + qor::host::characters_between(st.text, newline + 1, offset)};
}

}  // namespace

std::vector<ProgramItem> split_program(const std::string& source) {
  // A UTF-8 byte-order mark before the first statement is no part of it.
  if (source.starts_with("\xEF\xBB\xBF")) return split_program(source.substr(3));
  std::vector<ProgramItem> items;
  std::vector<Statement> statements;
  std::string error;
  int error_line = 0;
  bool cut = cut_statements(source, &statements, &error, &error_line);

  ProgramItem* step = nullptr;
  for (const Statement& st : statements) {
    std::size_t end = 0;
    std::string word = first_word(st.text, &end);
    if (trim(st.text).empty()) continue;
    // Text that cannot start a statement goes to its step, whose statement parser names it;
    // outside a step the item names it.
    if (word.empty() && step == nullptr) {
      ProgramItem item;
      item.kind = ProgramItem::Kind::error;
      item.line = st.line;
      const std::string text = trim(st.text);
      item.message = qor::host::described_character(qor::host::character_at(text, 0)) + " at line " +
                     std::to_string(st.line) + ", column " + std::to_string(st.column) +
                     " cannot start a statement" + qor::host::character_fix(text, 0) + ".";
      items.push_back(item);
      continue;
    }
    if (word == "RUN" || word == "QUIT") {
      // RUN and QUIT take nothing after the keyword. Text there is not read, so the step it
      // ends does not run either: what the text asked for would be lost in silence.
      const std::size_t rest = st.text.find_first_not_of(" \t\r\n\v\f", end);
      if (rest != std::string::npos) {
        const auto [rest_line, rest_column] = position_in(st, rest);
        ProgramItem item;
        item.kind = ProgramItem::Kind::error;
        item.line = st.line;
        item.procedure = word;
        item.message = "The " + word + " statement takes nothing after " + word + ": the text \"" +
                       qor::host::echoed_text(trim(st.text.substr(rest))) + "\" at line " + std::to_string(rest_line) +
                       ", column " + std::to_string(rest_column) + " is not read";
        if (step != nullptr) {
          item.message += ", and the PROC " + step->procedure + " step of line " + std::to_string(step->line) +
                          " that it ends is not run";
          item.statement_lines = std::move(step->statement_lines);  // the statements it names
          items.erase(items.begin() + (step - items.data()));
        }
        item.message += ". Write " + word + "; alone.";
        items.push_back(item);
      }
      step = nullptr;
      continue;
    }
    if (word == "PROC") {
      std::size_t name_end = 0;
      std::string rest = st.text.substr(end);
      std::string name = first_word(rest, &name_end);
      ProgramItem item;
    item.kind = ProgramItem::Kind::step;
      item.line = st.line;
      item.procedure = name;
      if (name.empty()) {
        item.kind = ProgramItem::Kind::error;
        item.procedure = "PROC";
        item.message = "The PROC statement names no procedure.";
        items.push_back(item);
        step = nullptr;
        continue;
      }
      item.statements.push_back(trim(rest.substr(name_end)));
      item.text = item.statements.back() + ";";
      item.statement_lines.push_back(st.line);
      const std::size_t options_start = st.text.find_first_not_of(" \t\r\n\v\f", end + name_end);
      item.statement_starts.push_back(position_in(st, options_start == std::string::npos ? st.text.size() : options_start));
      items.push_back(item);
      step = &items.back();
      continue;
    }
    if (word == "OPTIONS") {
      ProgramItem item;
    item.kind = ProgramItem::Kind::options;
      item.line = st.line;
      item.procedure = "OPTIONS";
      if (!parse_options(st.text, end, &item)) item.kind = ProgramItem::Kind::error;
      // A global statement inside a step takes effect before the step runs.
      if (step != nullptr) {
        std::size_t index = static_cast<std::size_t>(step - items.data());
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(index), item);
        step = &items[index + 1];
      } else {
        items.push_back(item);
      }
      continue;
    }
    if (step != nullptr) {
      step->statements.push_back(trim(st.text));
      step->text += " " + step->statements.back() + ";";
      step->statement_lines.push_back(st.line);
      step->statement_starts.emplace_back(st.line, st.column);
      continue;
    }
    ProgramItem item;
    item.kind = ProgramItem::Kind::error;
    item.line = st.line;
    item.procedure = word;
    item.message = "The statement " + qor::host::echoed_text(word) + " is not valid outside a procedure step.";
    items.push_back(item);
  }
  if (!cut) {
    // The open step lost its statements from the error on: it does not run, and says so.
    if (step != nullptr) {
      error += " The PROC " + qor::host::echoed_text(step->procedure) + " step of line " + std::to_string(step->line) +
               ", which it falls in, is not run.";
      items.erase(items.begin() + (step - items.data()));
    }
    ProgramItem item;
    item.kind = ProgramItem::Kind::error;
    item.line = error_line;
    item.message = error;
    items.push_back(item);
  }
  return items;
}

namespace {

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A data-set name at `i` (blanks skipped): a name, a two-level name, or a quoted text with an
// optional n. Empty when something else stands there.
std::string data_set_name_at(const std::string& text, std::size_t i) {
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i >= text.size()) return {};
  if (text[i] == '\'' || text[i] == '"') {
    const char q = text[i];
    std::string name;
    for (std::size_t k = i + 1; k < text.size(); ++k) {
      if (text[k] == q) {
        if (k + 1 < text.size() && text[k + 1] == q) {
          name.push_back(q);
          ++k;
          continue;
        }
        return name;
      }
      name.push_back(text[k]);
    }
    return {};
  }
  if (!is_name_start(text[i])) return {};
  std::size_t j = i;
  while (j < text.size() && is_name_char(text[j])) ++j;
  if (j < text.size() && text[j] == '.') {
    if (j + 1 >= text.size() || !is_name_start(text[j + 1])) return {};  // a format, not a name
    ++j;
    while (j < text.size() && is_name_char(text[j])) ++j;
  }
  return text.substr(i, j - i);
}

// The words of a statement outside quotes, upper case, with their ends.
std::vector<std::pair<std::string, std::size_t>> words_of(const std::string& text) {
  std::vector<std::pair<std::string, std::size_t>> words;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      std::size_t k = i + 1;
      while (k < text.size() && !(text[k] == c && (k + 1 >= text.size() || text[k + 1] != c))) k += text[k] == c ? 2 : 1;
      i = k + 1;
      continue;
    }
    if (!is_name_start(c) || (i > 0 && (is_name_char(text[i - 1]) || text[i - 1] == '.'))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_name_char(text[j])) ++j;
    words.emplace_back(upper(text.substr(i, j - i)), j);
    i = j;
  }
  return words;
}

// The position after "=" when only blanks stand between `at` and it; npos otherwise.
std::size_t after_equals(const std::string& text, std::size_t at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  return at < text.size() && text[at] == '=' ? at + 1 : std::string::npos;
}

}  // namespace

std::vector<NamedOutput> step_output_names(const ProgramItem& step) {
  std::vector<NamedOutput> found;
  if (step.kind != ProgramItem::Kind::step) return found;
  for (std::size_t s = 0; s < step.statements.size(); ++s) {
    const std::string& text = step.statements[s];
    const int line = s < step.statement_lines.size() ? step.statement_lines[s] : step.line;
    const auto words = words_of(text);
    if (s == 0) {
      // BLUP[(options)]=name among the PROC statement's options.
      for (const auto& [word, end] : words) {
        if (word != "BLUP") continue;
        std::size_t at = end;
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at < text.size() && text[at] == '(') {
          const std::size_t close = text.find(')', at);
          if (close == std::string::npos) continue;
          at = close + 1;
        }
        const std::size_t value = after_equals(text, at);
        if (value == std::string::npos) continue;
        if (std::string name = data_set_name_at(text, value); !name.empty()) found.push_back({step.procedure, line, name});
      }
      continue;
    }
    if (words.empty() || words.front().first != "OUTPUT") continue;
    for (std::size_t w = 1; w < words.size(); ++w) {
      const auto& [word, end] = words[w];
      if (word != "OUT" && word != "DATA") continue;
      const std::size_t value = after_equals(text, end);
      if (value == std::string::npos) continue;
      if (std::string name = data_set_name_at(text, value); !name.empty()) found.push_back({"OUTPUT", line, name});
    }
  }
  return found;
}
