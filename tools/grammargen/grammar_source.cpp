// Reads the readable grammar source: a %keywords block listing the terminals in table
// order, then "%%" and yacc-like rules "lhs : alt | alt ;" whose alternatives mix
// terminals, nonterminals (lower-case words) and inline actions written {kind:args}.
#include "grammar_source.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace grammargen {
namespace {

struct Token {
  enum Kind { kWord, kQuoted, kAction, kColon, kBar, kSemicolon, kSection, kEnd } kind;
  std::string text;
  int line;
};

bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Splits the source into tokens; '#' starts a comment that runs to the end of the line.
bool tokenize(const std::string& src, std::vector<Token>& out, std::string& error) {
  int line = 1;
  size_t i = 0;
  while (i < src.size()) {
    char c = src[i];
    if (c == '\n') { ++line; ++i; continue; }
    if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
    if (c == '#') { while (i < src.size() && src[i] != '\n') ++i; continue; }
    if (c == '%') {
      size_t j = i + 1;
      while (j < src.size() && (std::isalpha(static_cast<unsigned char>(src[j])) || src[j] == '%')) ++j;
      out.push_back({Token::kSection, src.substr(i, j - i), line});
      i = j;
      continue;
    }
    if (c == '"') {
      size_t j = src.find('"', i + 1);
      if (j == std::string::npos || j == i + 1) {
        error = "line " + std::to_string(line) + ": bad quoted terminal";
        return false;
      }
      out.push_back({Token::kQuoted, src.substr(i + 1, j - i - 1), line});
      i = j + 1;
      continue;
    }
    if (c == '{') {
      size_t j = src.find('}', i);
      if (j == std::string::npos) {
        error = "line " + std::to_string(line) + ": unterminated action";
        return false;
      }
      out.push_back({Token::kAction, src.substr(i + 1, j - i - 1), line});
      i = j + 1;
      continue;
    }
    if (c == ':') { out.push_back({Token::kColon, ":", line}); ++i; continue; }
    if (c == '|') { out.push_back({Token::kBar, "|", line}); ++i; continue; }
    if (c == ';') { out.push_back({Token::kSemicolon, ";", line}); ++i; continue; }
    if (is_word_char(c)) {
      size_t j = i;
      while (j < src.size() && is_word_char(src[j])) ++j;
      out.push_back({Token::kWord, src.substr(i, j - i), line});
      i = j;
      continue;
    }
    error = "line " + std::to_string(line) + ": unexpected character '" + std::string(1, c) + "'";
    return false;
  }
  out.push_back({Token::kEnd, "", line});
  return true;
}

// Parses "kind:a,b,c" (arguments may be negative; "kind:" has none).
bool parse_action(const Token& t, Action& action, std::string& error) {
  auto fail = [&] {
    error = "line " + std::to_string(t.line) + ": malformed action {" + t.text + "}";
    return false;
  };
  size_t colon = t.text.find(':');
  if (colon == std::string::npos || colon == 0) return fail();
  try {
    size_t used = 0;
    action.kind = std::stoi(t.text.substr(0, colon), &used);
    if (used != colon) return fail();
    std::string rest = t.text.substr(colon + 1);
    action.args.clear();
    std::stringstream ss(rest);
    std::string item;
    while (!rest.empty() && std::getline(ss, item, ',')) {
      action.args.push_back(std::stoi(item, &used));
      if (used != item.size()) return fail();
    }
  } catch (...) {
    return fail();
  }
  return true;
}

bool starts_nonterminal(const std::string& w) {
  return std::islower(static_cast<unsigned char>(w[0])) != 0;
}

}  // namespace

bool read_grammar_source(const std::string& path, Grammar& g, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::vector<Token> toks;
  if (!tokenize(buf.str(), toks, error)) return false;

  size_t i = 0;
  if (toks[i].kind != Token::kSection || toks[i].text != "%keywords") {
    error = "the source must begin with %keywords";
    return false;
  }
  ++i;
  std::map<std::string, int> terminal_of;
  for (; toks[i].kind == Token::kWord || toks[i].kind == Token::kQuoted; ++i) {
    const std::string& w = toks[i].text;
    if (terminal_of.count(w)) {
      error = "line " + std::to_string(toks[i].line) + ": keyword " + w + " listed twice";
      return false;
    }
    g.terminals.push_back(w);
    terminal_of[w] = static_cast<int>(g.terminals.size());
  }
  if (toks[i].kind != Token::kSection || toks[i].text != "%%") {
    error = "line " + std::to_string(toks[i].line) + ": expected %% after the keywords";
    return false;
  }
  ++i;

  std::map<std::string, int> nonterminal_of;
  std::map<std::string, int> first_use_line;
  std::vector<bool> defined;
  auto nonterminal = [&](const std::string& w, int line) {
    auto it = nonterminal_of.find(w);
    if (it != nonterminal_of.end()) return it->second;
    int n = static_cast<int>(g.nonterminals.size());
    g.nonterminals.push_back(w);
    defined.push_back(false);
    nonterminal_of[w] = n;
    first_use_line[w] = line;
    return n;
  };
  std::map<Action, int> action_of;

  while (toks[i].kind != Token::kEnd) {
    const Token& lhs = toks[i];
    if (lhs.kind != Token::kWord || !starts_nonterminal(lhs.text) ||
        toks[i + 1].kind != Token::kColon) {
      error = "line " + std::to_string(lhs.line) + ": expected 'nonterminal :'";
      return false;
    }
    int lhs_index = nonterminal(lhs.text, lhs.line);
    if (defined[lhs_index]) {
      error = "line " + std::to_string(lhs.line) + ": " + lhs.text + " defined twice";
      return false;
    }
    defined[lhs_index] = true;
    i += 2;
    Production p{lhs_index, {}, toks[i].line};
    for (;; ++i) {
      const Token& t = toks[i];
      if (t.kind == Token::kBar || t.kind == Token::kSemicolon) {
        g.productions.push_back(p);
        p = Production{lhs_index, {}, toks[i + 1].line};
        if (t.kind == Token::kSemicolon) { ++i; break; }
        continue;
      }
      if (t.kind == Token::kWord && starts_nonterminal(t.text)) {
        p.body.push_back({BodySymbol::kNonterminal, nonterminal(t.text, t.line)});
      } else if (t.kind == Token::kWord || t.kind == Token::kQuoted) {
        auto it = terminal_of.find(t.text);
        if (it == terminal_of.end()) {
          error = "line " + std::to_string(t.line) + ": " + t.text + " is not in the keyword table";
          return false;
        }
        p.body.push_back({BodySymbol::kTerminal, it->second});
      } else if (t.kind == Token::kAction) {
        Action a;
        if (!parse_action(t, a, error)) return false;
        auto [it, inserted] = action_of.emplace(a, static_cast<int>(g.actions.size()));
        if (inserted) g.actions.push_back(a);
        p.body.push_back({BodySymbol::kAction, it->second});
      } else {
        error = "line " + std::to_string(t.line) + ": unexpected '" + t.text + "' in a rule";
        return false;
      }
    }
  }
  if (g.productions.empty()) {
    error = "the grammar has no rules";
    return false;
  }
  for (size_t n = 0; n < g.nonterminals.size(); ++n) {
    if (!defined[n]) {
      error = "line " + std::to_string(first_use_line[g.nonterminals[n]]) + ": nonterminal " +
              g.nonterminals[n] + " is used but never defined";
      return false;
    }
  }
  return true;
}

}  // namespace grammargen
