// The compiled keyword table against the 393 entries the host parser's grammar format
// requires, in order; the header words of the descriptor; and the repair-cost tables.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "parse/grammar/grammar_descriptor.h"
#include "parse/grammar/grammar_tables.h"
#include "qor/abi/parser.h"

using namespace qor::abi;

namespace {

// The keyword table as published for the grammar format, one entry per line.
std::vector<std::string> published_keywords() {
  std::ifstream in(PARSER_FIXTURES "/keyword_table.txt");
  std::vector<std::string> out;
  // Blank lines are skipped, so a trailing newline adds no entry. A file that cannot be opened
  // yields an empty list rather than an error here.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

GrammarDescriptor descriptor() {
  GrammarDescriptor d;
  fill_grammar_descriptor(d);
  return d;
}

}  // namespace

TEST(KeywordTable, HoldsThePublishedEntriesInOrder) {
  std::vector<std::string> expected = published_keywords();
  // This must stop the test: with an empty list the loop below would run zero times and pass
  // without comparing anything.
  ASSERT_EQ(expected.size(), 393u);
  GrammarDescriptor d = descriptor();
  const auto* t9 = static_cast<const uint8_t*>(d.tables[kT9KeywordText]);
  const auto* t10 = static_cast<const uint16_t*>(d.tables[kT10KeywordOffset]);
  const auto* t11 = static_cast<const uint16_t*>(d.tables[kT11KeywordSymbol]);
  for (size_t k = 0; k < expected.size(); ++k) {
    // T10 gives the offset of a length byte in T9, and the text starts one byte later with no
    // terminator needed. With offset 0 and length byte 4, the text is bytes 1 to 4.
    std::string text(reinterpret_cast<const char*>(t9 + t10[k] + 1), t9[t10[k]]);
    EXPECT_EQ(text, expected[k]) << "entry " << k;
    // Symbol numbers are one-based: entry 0 is symbol 1 and entry 392 is symbol 393, the last
    // terminal.
    EXPECT_EQ(t11[k], k + 1) << "entry " << k;
  }
  EXPECT_EQ(grammar_tables().entries[kT9KeywordText], 2765u);
  EXPECT_EQ(grammar_tables().entries[kT10KeywordOffset], 393u);
}

TEST(KeywordTable, DescriptorHeaderWords) {
  GrammarDescriptor d = descriptor();
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.first_nonterminal, 394);
  EXPECT_EQ(d.terminal_count, 393);
  EXPECT_EQ(d.parse_table_entries, grammar_tables().entries[kT4ParseTable]);
  EXPECT_EQ(d.repair_words[0], 127);
  EXPECT_EQ(d.repair_words[1], 63);
  EXPECT_EQ(d.repair_words[2], grammar_tables().entries[kT15CheapestStrings]);
  EXPECT_EQ(d.repair_words[3], 0);
  EXPECT_EQ(d.token_class_count, 19);
  EXPECT_EQ(d.first_routine, nullptr);
  EXPECT_EQ(d.text_holder, nullptr);
  for (int i = 0; i < 15; ++i) EXPECT_NE(d.tables[i], nullptr) << "T" << i + 1;
}

// Deletion and insertion costs per terminal as the repair rules state them.
TEST(KeywordTable, RepairCosts) {
  GrammarDescriptor d = descriptor();
  const auto* t12 = static_cast<const uint8_t*>(d.tables[kT12DeleteCost]);
  const auto* t13 = static_cast<const uint8_t*>(d.tables[kT13InsertCost]);
  // One entry for each of the 393 terminals, plus one for symbol 394, the first nonterminal.
  ASSERT_EQ(grammar_tables().entries[kT12DeleteCost], 394u);
  struct Case { int symbol; int deletion; int insertion; };
  const Case cases[] = {
      {kTokEndStatement, 10, 10}, {kTokName, 50, 1},   {kTokQuoted, 50, 2},  {kTokInteger, 50, 2},
      {kTokNumber, 50, 4},        {kTokCompound, 50, 5}, {kTokFormat, 50, 3}, {kTokDate, 50, 50},
      {kTokTime, 50, 50},         {kTokDateTime, 50, 50}, {kTokMissing, 50, 50},
      {20, 10, 10} /* ( */,       {30, 10, 10} /* ABSCONV */, {kTokEndMarker, 127, 127},
  };
  for (const Case& c : cases) {
    // The cost tables are indexed by symbol minus one, so the costs of symbol 20 sit at index 19.
    EXPECT_EQ(t12[c.symbol - 1], c.deletion) << "symbol " << c.symbol;
    EXPECT_EQ(t13[c.symbol - 1], c.insertion) << "symbol " << c.symbol;
  }
  EXPECT_EQ(t12[393], 0);
  EXPECT_EQ(t13[393], 127) << "the start symbol";
}

// Every nonterminal's cheapest string is made of terminals only and costs what T13 says.
TEST(KeywordTable, CheapestStringsMatchInsertionCosts) {
  GrammarDescriptor d = descriptor();
  const auto* t13 = static_cast<const uint8_t*>(d.tables[kT13InsertCost]);
  const auto* t14 = static_cast<const uint16_t*>(d.tables[kT14CheapestIndex]);
  const auto* t15 = static_cast<const uint16_t*>(d.tables[kT15CheapestStrings]);
  size_t nonterminals = grammar_tables().entries[kT14CheapestIndex];
  // Starts at 1 because nonterminal 0 is the start symbol: its T13 entry is 127, which the capped
  // sum below could never equal.
  for (size_t n = 1; n < nonterminals; ++n) {
    // T14 holds an offset into T15, where a count comes first and that many symbol numbers follow.
    const uint16_t* s = t15 + t14[n];
    int cost = 0;
    for (int i = 1; i <= s[0]; ++i) {
      // Both bounds are checked before the lookup, since symbol 0 would index before the start of
      // T13.
      ASSERT_GE(s[i], 1);
      ASSERT_LE(s[i], 393);
      cost += t13[s[i] - 1];
    }
    // Sums saturate at 126: costs of 1 and 2 give 3, while a total of 130 is stored as 126.
    // Nonterminal n is symbol 394 + n, hence index 393 + n.
    EXPECT_EQ(std::min(cost, 126), t13[393 + n]) << "nonterminal " << n;
  }
}
