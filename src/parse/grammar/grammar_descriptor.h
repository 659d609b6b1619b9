// The grammar descriptor handed to the host parser: the constant header words and the
// addresses of the fifteen compiled tables.
#pragma once

#include "qor/abi/parser.h"

// Fills `descriptor` from the template: header words, the table addresses, zero elsewhere.
void fill_grammar_descriptor(qor::abi::GrammarDescriptor& descriptor);

// The descriptor in a block of the host's secondary allocator (it may fail); a null block
// ends the step with status 1016.
qor::abi::GrammarDescriptor* build_grammar_descriptor();
