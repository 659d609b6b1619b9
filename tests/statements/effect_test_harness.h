// Runs the statement parser with the module's effect-list routine over a small data set:
// test hooks open the effect-list frames as the parser set-up does, test services stand in
// for the host's look-ahead, variable look-up, list expansion, messages, trace and memory.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../parser/parser_test_host.h"
#include "state/proc_state.h"
#include "parse/effects/effect_list_frame.h"

struct RecordedMessage {
  int catalog;
  int number;
  std::string args;  // arguments joined with "|"
};

class EffectTestStep {
 public:
  EffectTestStep();
  ~EffectTestStep();

  // Parses the statements of one step; returns the step status (0, the parse status, or
  // the status of an ended step).
  int parse(const std::string& statements, bool semantic_trace = false);

  // Effects in the effect list `slot` of the statement with that keyword.
  std::vector<std::string> effect_names(const char* keyword, int slot) const;
  std::vector<const ParsedEffect*> effects(const char* keyword, int slot) const;
  const qor::abi::StatementNode* statement(const char* keyword) const;
  // Names of the variables in slot 1 (continuous) of the procedure statement.
  std::vector<std::string> continuous_names() const;
  std::vector<std::string> chain_names() const;
  const qor::abi::StatementNode* node(int n) const;
  std::string message_ids() const;  // "174/2 174/6"
  // Runs `body`; returns the status of the step it ended, or 0.
  int call_until_end(const std::function<void()>& body);
  // Parses and reads the statements into `state`; returns the step status.
  int read(const std::string& statements);
  ProcState* state = nullptr;

  qor::abi::GrammarDescriptor descriptor{};
  qor::abi::ParseContext context{};
  qor::host::ParseArena arena;
  TestParserHost host;
  std::string text;
  std::vector<RecordedMessage> messages;
  std::string trace;
  int ended_status = 0;
  std::deque<qor::abi::ParserToken> tokens;
  std::deque<std::string> token_texts;
  std::map<void*, size_t> blocks;
  qor::abi::ValueHolderRecord holder{};
  EffectListFrame* model_frame = nullptr;
  int name_limit = 0;
  std::vector<EffectListFrame*> frames;

  // Data sets: the members a secondary input may name, the member that is the input data set
  // itself, each open call (input data set, name) and the data sets prepared for a reread
  // (whose variable count is the fixture's).
  struct OpenCall {
    void* input;
    std::string name;
  };
  std::vector<std::string> readable_data_sets{"parms"};
  std::string input_member{"trial"};
  std::vector<OpenCall> open_calls;
  std::vector<void*> reread_data_sets;
  int secondary_input_tag = 0;
};
