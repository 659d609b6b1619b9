// build_grammar_descriptor: the step's grammar descriptor in a block of the host's
// secondary allocator, filled from the template and the compiled tables.
#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/step_codes.h"
#include "parse/grammar/grammar_descriptor.h"

qor::abi::GrammarDescriptor* build_grammar_descriptor() {
  void* block = pool_alloc(module_interface()->secondary_allocator,
                           static_cast<int32_t>(sizeof(qor::abi::GrammarDescriptor)), kAllocTaggedMayFail);
  if (block == nullptr) {
    end_step(kOutOfMemory);
  }
  auto* d = static_cast<qor::abi::GrammarDescriptor*>(block);
  fill_grammar_descriptor(*d);
  return d;
}
