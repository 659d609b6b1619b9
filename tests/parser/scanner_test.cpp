// The scanner's token classes and values, and its refusals, as a table of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qor/abi/parser.h"
#include "qor/host/parser/scanner.h"

using namespace qor::abi;
using qor::host::ScannedToken;
using qor::host::Scanner;

namespace {

struct TokenCase {
  const char* text;
  int symbol;       // expected terminal, 0 for a scanner error
  double value;     // for numeric classes
  const char* content;
};

// Dates count days from 1 January 1960, times count seconds, and datetimes count seconds from that
// day: 1 March 2020 is 21915 days to the start of 2020 plus 60, so 21975, and 9:30 is 32400 + 1800
// = 34200. Two fields after a date are hours and minutes, so 0:01 adds 60 seconds to 86400 and
// gives 86460, while 0:0:01 gives 86401.
const TokenCase kTokens[] = {
    {"abc", kTokName, 0, "abc"},
    {"_x1", kTokName, 0, "_x1"},
    {"'my var'n", kTokNameLiteral, 0, "my var"},
    {"'it''s'", kTokQuoted, 0, "it's"},
    {"\"dq\"", kTokQuoted, 0, "dq"},
    {"42", kTokInteger, 42, "42"},
    {"4.5", kTokNumber, 4.5, "4.5"},
    {".5", kTokNumber, 0.5, ".5"},
    {"1e-3", kTokNumber, 1e-3, "1e-3"},
    {"1E+2", kTokNumber, 100, "1E+2"},
    {"'01jan1960'd", kTokDate, 0, "01jan1960"},
    {"'1mar2020'd", kTokDate, 21975, "1mar2020"},
    {"'9:30't", kTokTime, 34200, "9:30"},
    {"'2jan1960:0:0:01'dt", kTokDateTime, 86401, "2jan1960:0:0:01"},
    {"'2jan1960:0:01'dt", kTokDateTime, 86460, "2jan1960:0:01"},
    {"work.trial", kTokCompound, 0, "work.trial"},
    {"best12.", kTokFormat, 0, "best12."},
    {"$char8.", kTokFormat, 0, "$char8."},
    {"|", 392, 0, "|"},
    {";", kTokEndStatement, 0, ";"},
    {"'open", 0, 0, nullptr},
    {"'31feb2020'd", 0, 0, nullptr},
    {"12abc", 0, 0, nullptr},
    {"#", 0, 0, nullptr},
    {"'x'q", kTokQuoted, 0, "x"},     // an unknown suffix letter stays a separate word
    {"'x'dx", kTokQuoted, 0, "x"},
    {"'1:2:3:4't", 0, 0, nullptr},
    {"'1:x't", 0, 0, nullptr},
};

TEST(Scanner, TokenClassesAndValues) {
  for (const TokenCase& c : kTokens) {
    SCOPED_TRACE(c.text);
    Scanner s(c.text);
    // Only the first token is taken, so in 'x'q the word q is left unread.
    ScannedToken t = s.next();
    if (c.symbol == 0) {
      EXPECT_EQ(t.kind, ScannedToken::kError);
      continue;
    }
    ASSERT_EQ(t.kind, ScannedToken::kSymbol) << t.text;
    EXPECT_EQ(t.symbol, c.symbol);
    if (c.content) {
      EXPECT_EQ(t.text, c.content);
    }
    // The compound and format symbols are excluded by name from the range of integer to datetime,
    // because their tokens are checked by text alone.
    if (c.symbol >= kTokInteger && c.symbol <= kTokDateTime && c.symbol != kTokCompound &&
        c.symbol != kTokFormat) {
      EXPECT_DOUBLE_EQ(t.value, c.value);
    }
  }
}

struct MissingCase {
  const char* text;
  int kind_byte;
};

TEST(Scanner, MissingValuesCarryTheirKind) {
  const MissingCase cases[] = {{".", 209}, {"._", 210}, {".A", 190}, {".z", 165}, {".I", 182}};
  for (const MissingCase& c : cases) {
    Scanner s(c.text);
    ScannedToken t = s.next();
    ASSERT_EQ(t.symbol, kTokMissing) << c.text;
    EXPECT_TRUE(std::isnan(t.value)) << c.text;
    uint64_t bits;
    // A NaN is unequal even to itself, so the kind is read from the bits: the shift brings down
    // bits 40 to 47, the sixth byte from the low end, which must be 190 for .A.
    std::memcpy(&bits, &t.value, 8);
    EXPECT_EQ(static_cast<int>((bits >> 40) & 0xff), c.kind_byte) << c.text;
  }
}

TEST(Scanner, CommentsAndStatementEnds) {
  // The semicolon inside the comment must not come out as a token, and the one between d and e
  // needs no blanks around it.
  Scanner s("a /* b ; c */ d;e");
  const char* want[] = {"a", "d", ";", "e"};
  for (const char* w : want) EXPECT_EQ(s.next().text, w);
  EXPECT_EQ(s.next().kind, ScannedToken::kEnd);
}

TEST(Scanner, SkipStatementRespectsQuotes) {
  Scanner s("x 'a;b' y; z");
  // Taking x first makes the skip start inside the statement. It has to pass over the semicolon in
  // the quotes and consume the one after y, or the next token would not be z.
  s.next();
  s.skip_statement();
  EXPECT_EQ(s.next().text, "z");
}

}  // namespace
