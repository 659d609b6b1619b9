// Reads the readable grammar source: a %keywords block listing the terminals in table
// order, then "%%" and yacc-like rules "lhs : alt | alt ;" whose alternatives mix
// terminals, nonterminals (lower-case words) and inline actions written {kind:args}, then
// an optional %names section: "record name : rule rule ;" followed by its "slot Name n ;"
// and "bit Name n ;" entries ("slot Name n effects ;" for a slot the effect lists fill).
#include "grammar_source.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace grammargen {
namespace {

// Turns the text of a grammar file into the numbered tables of a Grammar. The whole file is first
// split into tokens, then read_grammar_source walks them once with a single index, through
// keywords, rules and names in that order. Terminals must be listed before a rule uses them, while
// nonterminals get their number at first mention and are checked for a definition at the end. The
// closing kEnd token lets the parsers look ahead without testing the vector's size. Each failure
// returns false with a message, and the caller stops there.
struct Token {
  enum Kind { kWord, kQuoted, kAction, kColon, kBar, kSemicolon, kSection, kEnd } kind;
  // Quoted terminals and actions are stored without their quotes or braces, so the kind is what
  // tells a quoted word from a plain one.
  std::string text;
  int line;
};

bool is_word_char(char c) {
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Splits the source into tokens; '#' starts a comment that runs to the end of the line.
bool tokenize(const std::string& src, std::vector<Token>& out, std::string& error) {
  int line = 1;
  size_t i = 0;
  while (i < src.size()) {
    char c = src[i];
    // Must come before the isspace test, which also accepts a newline and would skip it without
    // counting the line.
    if (c == '\n') { ++line; ++i; continue; }
    if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
    // Stops at the newline instead of consuming it, so the next round counts the line.
    if (c == '#') { while (i < src.size() && src[i] != '\n') ++i; continue; }
    if (c == '%') {
      // Further percent signs are taken along with letters, which makes %% a single token. White
      // space has to follow it, since %%abc would also become one token.
      size_t j = i + 1;
      while (j < src.size() && (std::isalpha(static_cast<unsigned char>(src[j])) || src[j] == '%')) ++j;
      out.push_back({Token::kSection, src.substr(i, j - i), line});
      i = j;
      continue;
    }
    if (c == '"') {
      // There are no escapes: the next quote ends the terminal. An empty pair of quotes is
      // rejected, so words are never empty later on.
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
      // The first closing brace ends the action, so braces cannot nest.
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
  // The parsers rely on this last token: none of them steps past it, and a lookahead goes further
  // only after the token before it proved to be something else.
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
  // The colon is required even without arguments, and a kind must stand before it.
  if (colon == std::string::npos || colon == 0) return fail();
  // stoi throws on text that is no number or does not fit an int; the catch turns both into the
  // malformed action message.
  try {
    size_t used = 0;
    action.kind = std::stoi(t.text.substr(0, colon), &used);
    // stoi stops at the first character it cannot use, so 3x: would pass as 3 without this check.
    if (used != colon) return fail();
    std::string rest = t.text.substr(colon + 1);
    action.args.clear();
    std::stringstream ss(rest);
    std::string item;
    while (!rest.empty() && std::getline(ss, item, ',')) {
      // For 12:3,-1 the kind is 12 and the arguments are 3 and -1. A blank after a comma is
      // accepted because stoi skips leading white space; a blank before one fails the size check
      // below.
      action.args.push_back(std::stoi(item, &used));
      if (used != item.size()) return fail();
    }
  } catch (...) {
    return fail();
  }
  return true;
}

// The first letter alone decides, and w must not be empty. A terminal spelled in lower case
// therefore has to be quoted inside a rule.
bool starts_nonterminal(const std::string& w) {
  return std::islower(static_cast<unsigned char>(w[0])) != 0;
}

bool is_number(const std::string& w) {
  // Six digits at most keep the later stoi within the range of int, so it cannot throw.
  if (w.empty() || w.size() > 6) return false;
  for (char c : w) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Stricter than is_word_char: underscore and dollar are refused, so OutFile passes and Out_File
// does not.
bool is_constant_name(const std::string& w) {
  if (w.empty() || !std::isupper(static_cast<unsigned char>(w[0]))) return false;
  for (char c : w) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Reads the %names section from toks[i] (just after the section word) to the end.
bool read_names_section(const std::vector<Token>& toks, size_t i, const std::map<std::string, int>& nonterminal_of,
                        Grammar& g, std::string& error) {
  auto fail = [&](const Token& t, const std::string& what) {
    error = "line " + std::to_string(t.line) + ": " + what;
    return false;
  };
  while (toks[i].kind != Token::kEnd) {
    const Token& t = toks[i];
    if (t.kind != Token::kWord) return fail(t, "expected 'record', 'slot' or 'bit' in %names");
    if (t.text == "record") {
      const Token& name = toks[i + 1];
      // The tests run left to right, so toks[i + 2] is read only once toks[i + 1] is known to be a
      // word and not the end token.
      if (name.kind != Token::kWord || !starts_nonterminal(name.text) || toks[i + 2].kind != Token::kColon) {
        return fail(t, "expected 'record name :'");
      }
      RecordNames r;
      r.name = name.text;
      r.line = t.line;
      for (i += 3; toks[i].kind == Token::kWord; ++i) {
        // Only looks up and never adds, so a misspelled rule name is an error here instead of a
        // new nonterminal.
        auto it = nonterminal_of.find(toks[i].text);
        if (it == nonterminal_of.end()) return fail(toks[i], toks[i].text + " is not a rule of the grammar");
        r.rules.push_back(it->second);
      }
      if (toks[i].kind != Token::kSemicolon || r.rules.empty()) return fail(t, "record " + r.name + " needs its rules and a ';'");
      g.records.push_back(r);
      ++i;
      continue;
    }
    if (t.text != "slot" && t.text != "bit") return fail(t, "expected 'record', 'slot' or 'bit', found " + t.text);
    // Entries carry no record name; they belong to the record declared last, so one must exist.
    if (g.records.empty()) return fail(t, t.text + " before the first record");
    NamedNumber n;
    n.line = t.line;
    if (toks[i + 1].kind != Token::kWord || !is_constant_name(toks[i + 1].text)) {
      return fail(t, "a " + t.text + " name is one UpperCamelCase word");
    }
    n.name = toks[i + 1].text;
    if (toks[i + 2].kind != Token::kWord || !is_number(toks[i + 2].text)) {
      return fail(t, t.text + " " + n.name + " needs its number");
    }
    n.number = std::stoi(toks[i + 2].text);
    i += 3;
    // Only a slot may carry this word. After a bit it is left in place and fails the semicolon
    // test.
    if (t.text == "slot" && toks[i].kind == Token::kWord && toks[i].text == "effects") {
      n.by_effects = true;
      ++i;
    }
    if (toks[i].kind != Token::kSemicolon) return fail(t, t.text + " " + n.name + " must end with ';'");
    ++i;
    RecordNames& r = g.records.back();
    (t.text == "slot" ? r.slots : r.bits).push_back(n);
  }
  return true;
}

}  // namespace

// Expects an empty g: the defined list below starts empty and is indexed by positions in
// g.nonterminals, so the two must grow together. After a failure g can hold the part read so far.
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
    // Quoted and plain spellings share one map, so FOO and "FOO" count as the same keyword.
    if (terminal_of.count(w)) {
      error = "line " + std::to_string(toks[i].line) + ": keyword " + w + " listed twice";
      return false;
    }
    g.terminals.push_back(w);
    // Taken after the push, so the first keyword gets 1 and symbol 0 stays free.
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
  // Gives a name its number at first mention, whether on the left or inside a body, so rules may
  // refer to later ones. The first rule's left side is the first call and gets 0, the start
  // symbol.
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
  // Keyed by kind and arguments, so equal actions in different rules share one number.
  std::map<Action, int> action_of;

  while (toks[i].kind != Token::kEnd && toks[i].kind != Token::kSection) {
    const Token& lhs = toks[i];
    if (lhs.kind != Token::kWord || !starts_nonterminal(lhs.text) ||
        toks[i + 1].kind != Token::kColon) {
      error = "line " + std::to_string(lhs.line) + ": expected 'nonterminal :'";
      return false;
    }
    int lhs_index = nonterminal(lhs.text, lhs.line);
    // All alternatives of a nonterminal must stand in one rule; a second rule for it is refused.
    if (defined[lhs_index]) {
      error = "line " + std::to_string(lhs.line) + ": " + lhs.text + " defined twice";
      return false;
    }
    defined[lhs_index] = true;
    i += 2;
    Production p{lhs_index, {}, toks[i].line};
    for (;; ++i) {
      const Token& t = toks[i];
      // A bar or semicolon closes the current alternative even when nothing was collected, which
      // is how an empty alternative is written.
      if (t.kind == Token::kBar || t.kind == Token::kSemicolon) {
        g.productions.push_back(p);
        p = Production{lhs_index, {}, toks[i + 1].line};
        // The break bypasses the loop's own ++i, so the semicolon is stepped over here.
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
        // The size is read before the push below, so a new action's number equals its position in
        // g.actions.
        auto [it, inserted] = action_of.emplace(a, static_cast<int>(g.actions.size()));
        if (inserted) g.actions.push_back(a);
        p.body.push_back({BodySymbol::kAction, it->second});
      } else {
        // The end token lands here too, so a rule without its semicolon fails instead of running
        // off the tokens.
        error = "line " + std::to_string(t.line) + ": unexpected '" + t.text + "' in a rule";
        return false;
      }
    }
  }
  if (g.productions.empty()) {
    error = "the grammar has no rules";
    return false;
  }
  if (toks[i].kind == Token::kSection) {
    if (toks[i].text != "%names") {
      error = "line " + std::to_string(toks[i].line) + ": unexpected section " + toks[i].text;
      return false;
    }
    if (!read_names_section(toks, i + 1, nonterminal_of, g, error)) return false;
  }
  // Possible only now, since a nonterminal may be used before its rule appears. The message gives
  // the line of its first use.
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
