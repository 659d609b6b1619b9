// The host parser refuses an action that writes past its statement's slots or bits: a
// fixture grammar whose NOPRINT writes slot 2 of a two-slot statement and whose SIMPLE
// sets bit 320 of a 320-bit node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse/grammar/grammar_tables.h"
#include "qor/abi/parser.h"
#include "qor/host/parser/statement_parser.h"

namespace {

using namespace qor::abi;

// Accepts every data set and offers no variables, so a failure in these tests comes from the slot
// and bit checks and not from the data.
class FixtureHost : public qor::host::ParserHost {
 public:
  void* open_data_set(const std::string&, const std::string&, int) override { return &tag_; }
  void* default_data_set(int) override { return &tag_; }
  int variable_count(void*) override { return 0; }
  std::string variable_name(void*, int) override { return ""; }
  bool variable_is_numeric(void*, int) override { return true; }
  void write_log(const std::string& line) override { log += line + "\n"; }
  std::string log;

 private:
  int tag_ = 0;
};

struct SlotCase {
  const char* program;
  int status;
  const char* message;
};

TEST(SlotCheck, WritesPastTheStatementAreRefused) {
  const GrammarTables& t = grammar_tables();
  // Filled by hand from the tables of the fixture grammar; fields not set here stay zero.
  GrammarDescriptor d{};
  d.version = 1;
  d.first_nonterminal = kFirstNonterminal;
  d.terminal_count = kTerminalCount;
  d.parse_table_entries = static_cast<uint16_t>(t.entries[kT4ParseTable]);
  for (int i = 0; i < 15; ++i) d.tables[i] = t.tables[i];
  d.token_class_count = kTokenClassCount;
  // Indexes start at 0: two slots are 0 and 1, so slot 2 is the first one past the end, and bit
  // 320 likewise follows the last bit, 319. The NOINFO row shows that the same grammar parses with
  // status 0 when no action goes past the end.
  const SlotCase cases[] = {
      {"tovarin noinfo;", 0, nullptr},
      {"tovarin noprint;", 2000, "the TOVARIN statement has 2 option slots but an action writes slot 2"},
      {"tovarin simple;", 2000, "sets option bit 320; a statement has 320 bits"},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.program);
    ParseContext ctx{};
    qor::host::ParseArena arena;
    qor::host::ParseOutcome outcome;
    FixtureHost host;
    qor::host::parse_step_statements(d, ctx, 0, nullptr, c.program, host, arena, outcome);
    EXPECT_EQ(ctx.parse_status, c.status) << host.log;
    if (c.message) {
      EXPECT_NE(host.log.find(c.message), std::string::npos) << host.log;
    }
    // The statement node is in the list even when an action was refused, with the two slots the
    // message speaks of.
    ASSERT_NE(ctx.first_statement, nullptr);
    EXPECT_EQ(ctx.first_statement->slot_count, 2);
  }
}

}  // namespace
