// Setting up the host's statement parser for a step: the parse context with its DEBUG
// trace switches, the run of the parser over the compiled grammar, and the two statement
// hooks that open effect-list frames.
#pragma once

#include "qor/abi/parser.h"
#include "state/step_status.h"

// The module's record of one parse, reachable from the parse context (+168).
struct ParseBookkeeping {
  int name_length_limit;       // 0 until the first end-of-statement hook sets it
  void* text_holder;           // host text holder carrying the current statement's keyword
  void* model_frame;           // effect-list frame of the MODEL statement, null before it
  void* saved_lookup_data_set; // look-up data set saved when the MODEL statement started
};

// The parse context of the running step (null before create_parse_context).
qor::abi::ParseContext* current_parse_context();

// Allocates the parse context, links it into the host procedure context, collects the
// host's parser settings and sets SYN and SEM from the DEBUG setting.
void create_parse_context();

// Warns of each word of the DEBUG setting that holds neither SYN nor SEM, which switches no
// trace on, and raises the step's status to a warning's.
void warn_unknown_debug_words(StepStatus& status);

// Completes the descriptor (routine closures, text holder) and runs the host parser.
void run_statement_parser(qor::abi::GrammarDescriptor* descriptor, qor::abi::ParserHooks* hooks);

// Host hooks called at the start and the end of every statement; both return 0.
int32_t begin_statement(qor::abi::ParseContext* context);
int32_t open_first_effect_list(qor::abi::ParseContext* context);


// Frees the closures of the running parse's descriptor (also when the step ends inside
// the parser); called after the parse and by the step's clean-up.
void release_grammar_closures();

// Builds the descriptor, runs the parser with a fresh bookkeeping record and ends the step
// with the parse status when a statement failed.
void run_step_parse();
