// Test fixture for the statement parser: a small in-memory data set standing in for the
// data-set service, a log that keeps every line, and helpers to read statement nodes.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "parse/grammar/grammar_descriptor.h"
#include "qor/abi/dataset.h"
#include "qor/abi/parser.h"
#include "qor/host/parser/statement_parser.h"

struct TestVariable {
  std::string name;
  bool numeric;
};

// The data set every test program reads: DATA=work.trial (or the default data set).
class TestParserHost : public qor::host::ParserHost {
 public:
  TestParserHost();
  void* open_data_set(const std::string& name, const std::string& options, int direction) override;
  void* default_data_set(int direction) override;
  int variable_count(void* data_set) override;
  std::string variable_name(void* data_set, int index) override;
  bool variable_is_numeric(void* data_set, int index) override;
  void write_log(const std::string& line) override { log.push_back(line); }

  std::vector<TestVariable> variables;
  std::vector<std::string> log;
  std::vector<std::string> opened;  // "name|options|direction" of every open request
  std::deque<DataSetRequest> requests;  // the secondary inputs named (direction 3)
  bool has_default_input = true;
  int input_tag = 1, output_tag = 2;  // handles are the addresses of these
};

// One parsed step: the context, its statement list and everything the host logged.
struct ParsedStep {
  qor::abi::GrammarDescriptor descriptor{};
  qor::abi::ParseContext context{};
  qor::host::ParseArena arena;
  TestParserHost host;
  qor::host::ParseOutcome outcome;

  // Parses `text` as the statements of one step.
  void parse(const std::string& text, int trace_level = 0);
  // The n-th statement node (0 the procedure statement); null when there are fewer.
  const qor::abi::StatementNode* node(int n) const;
  const qor::abi::StatementNode* last_node() const;
  std::string log_text() const;
};

// Readers of option slots.
std::vector<int> slot_ints(const qor::abi::StatementNode& n, int slot);
std::vector<double> slot_doubles(const qor::abi::StatementNode& n, int slot);
std::vector<std::string> slot_texts(const qor::abi::StatementNode& n, int slot);
std::vector<std::string> slot_names(const qor::abi::StatementNode& n, int slot);
std::vector<int> set_bits(const qor::abi::StatementNode& n);
