// Test support for the bridge tests (see bridge_step.h).
#include "bridge_step.h"

#include <cfloat>
#include <cstring>
#include <deque>

#include "host/module_globals.h"
#include "entry/procedure_main.h"
#include "estimate/bridge_neighbours.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host/host_session.h"

namespace {

// The host is handed bridge_step_main as a plain function, which carries no captures, so
// run_fit_step parks the test's body here and bridge_step_main calls it with a freshly prepared
// ProcState.
std::function<void(ProcState*)> g_body;
int g_releases = 0;
BridgeMethods g_counting_methods{};
void (*g_real_release)(BridgeSession*) = nullptr;

// Per-step arrays of the prepared state: stable addresses for the step's lifetime.
std::deque<std::vector<double>> g_doubles;
std::deque<std::vector<std::uint8_t>> g_bytes;
std::deque<std::vector<char>> g_texts;

// Asks for at least one element, so a count of zero still gives a pointer that can be
// dereferenced. Appending to a deque leaves its existing elements in place, so pointers handed out
// earlier stay valid until TearDown clears it.
double* doubles(std::size_t n, double value = 0.0) {
  g_doubles.emplace_back(n > 0 ? n : 1, value);
  return g_doubles.back().data();
}

void counting_release(BridgeSession* session) {
  ++g_releases;
  g_real_release(session);
}

int bridge_step_main() {
  ProcState state;
  std::memset(&state, 0, sizeof state);
  // Registered before the first allocation, so a step that the host ends inside the body, which
  // then never returns here, is still cleaned up.
  host_register_cleanup(&end_step_cleanup);
  HostProcedureContext* context = host_procedure_context();
  context->proc_state = &state;
  set_option_defaults(state.options, state.work);
  state.work.parameter_block = static_cast<ParameterBlock*>(alloc_main_zeroed(sizeof(ParameterBlock)));
  state.work.derivative_buffers = static_cast<DerivativeBuffers*>(alloc_main_zeroed(sizeof(DerivativeBuffers)));
  state.work.spill_files = static_cast<SpillFiles*>(alloc_main_zeroed(sizeof(SpillFiles)));
  g_body(&state);
  end_step_cleanup(nullptr, nullptr, nullptr, nullptr);
  const int result = host_set_step_status(state.status.value, 0);
  // The state is a local of this function, so the context must not keep its address after the
  // return.
  context->proc_state = nullptr;
  return result;
}

}  // namespace

// The node is 88 bytes: the name from byte 8, the slot pointer in the last 8. The zero fill also
// terminates the name, since only its 9 letters are copied.
NloptionsStatement::NloptionsStatement() : node_(88, 0), slots_(80 * 24, 0) {
  std::memcpy(node_.data() + 8, "NLOPTIONS", 9);
}

// Each slot takes 24 bytes, a set mark first and the value 8 bytes in: slot 20 has its mark at
// byte 480 and its value at 488. The slot must be 0 to 79.
NloptionsStatement& NloptionsStatement::set(int slot, double value) {
  slots_[static_cast<std::size_t>(slot) * 24] = 1;
  std::memcpy(slots_.data() + static_cast<std::size_t>(slot) * 24 + 8, &value, sizeof value);
  return *this;
}

// The node points into this object's own slots, so it is usable only while the statement lives.
const void* NloptionsStatement::node() {
  const std::uint8_t* record = slots_.data();
  std::memcpy(node_.data() + 80, &record, sizeof record);
  return node_.data();
}

namespace {
const void* g_nloptions_node = nullptr;
const void* given_node(const StepOptions&) { return g_nloptions_node; }
BridgeNeighbours g_with_nloptions{};
}  // namespace

GivenNloptions::GivenNloptions(NloptionsStatement& statement) {
  g_nloptions_node = statement.node();
  // Starts from the table in force, so that only the NLOPTIONS lookup differs.
  g_with_nloptions = bridge_neighbours();
  g_with_nloptions.nloptions_node = &given_node;
  set_bridge_neighbours(&g_with_nloptions);
}

GivenNloptions::~GivenNloptions() {
  set_bridge_neighbours(nullptr);
  g_nloptions_node = nullptr;
}

// The residual takes the last parameter index: with no optimized parameter and one in all, it is
// 0. Empty hold or bounds leave the state's pointers untouched, which are null in a fresh step.
void prepare_fit(ProcState* state, const FitLayout& layout) {
  const int free_count = layout.optimized;
  state->work.optimized_param_count = layout.optimized;
  state->work.param_count = layout.params;
  state->work.residual_param_index = layout.params - 1;
  state->work.noprofile = layout.noprofile ? 1 : 0;
  state->work.covparm_work = doubles(layout.params);
  for (std::size_t i = 0; i < layout.start.size(); ++i) state->work.covparm_work[i] = layout.start[i];
  if (!layout.hold.empty()) {
    g_bytes.emplace_back(layout.hold);
    state->work.hold_flags = g_bytes.back().data();
  }
  ParameterBlock* block = state->work.parameter_block;
  block->free_values = doubles(layout.params);
  block->gradient_copy = doubles(layout.params);
  // Only the lower bounds are tested, so a layout gives both lists or neither.
  if (!layout.lower.empty()) {
    block->lower_bounds = doubles(layout.lower.size());
    block->upper_bounds = doubles(layout.upper.size());
    std::memcpy(block->lower_bounds, layout.lower.data(), sizeof(double) * layout.lower.size());
    std::memcpy(block->upper_bounds, layout.upper.data(), sizeof(double) * layout.upper.size());
  }
  state->work.derivative_buffers->gradient = doubles(free_count);
  // Room for one triangle of a symmetric matrix: 3 parameters need 6 values.
  state->work.derivative_buffers->ai_matrix = doubles(free_count * (free_count + 1) / 2);
  state->work.text_capacity = 200;
  g_texts.emplace_back(static_cast<std::size_t>(state->work.text_capacity), '\0');
  state->work.text_buffers[5] = g_texts.back().data();
}

// Needs a loaded bridge, and only one call per load: a second would save counting_release as the
// real release, which would then call itself without end. Working on a copy leaves the library's
// own table as it was.
void count_releases(ProcState* state) {
  g_real_release = state->work.bridge.methods->release;
  g_counting_methods = *state->work.bridge.methods;
  g_counting_methods.release = &counting_release;
  state->work.bridge.methods = &g_counting_methods;
}

int release_count() { return g_releases; }

void BridgeHost::SetUp() { use_lib_folder(""); }

void BridgeHost::use_lib_folder(const std::string& folder) {
  // SetUp has already made a runtime, so a test choosing another folder replaces it here.
  if (rt != nullptr) host_destroy_runtime(rt);
  HostConfig config;
  config.log = &log;
  config.lib_dir = folder.empty() ? std::string(QOR_TEST_BUILD_DIR) + "/lib" : folder;
  std::string error;
  rt = host_create_runtime(config, &error);
  ASSERT_NE(rt, nullptr) << error;
  install_module_globals(host_interface(rt), reinterpret_cast<void*>(0xb1d6e));
}

void BridgeHost::TearDown() {
  if (rt != nullptr) {
    // The count belongs to the runtime, so it is read before the runtime is destroyed.
    EXPECT_EQ(host_missing_text_count(rt), 0) << "a message without catalog text was issued:\n" << log.str();
    host_destroy_runtime(rt);
  }
  install_module_globals(nullptr, nullptr);
  g_doubles.clear();
  g_bytes.clear();
  g_texts.clear();
}

StepResult BridgeHost::run_fit_step(const std::function<void(ProcState*)>& body) {
  g_body = body;
  // Reset here, so release_count covers the latest step only.
  g_releases = 0;
  return host_run_step(rt, HostStep{"TOVARIN", "", 1, {}}, &bridge_step_main);
}

bool BridgeHost::issued(int message_set, int number) const { return issued_count(message_set, number) > 0; }

int BridgeHost::issued_count(int message_set, int number) const {
  int n = 0;
  for (const IssuedMessage& m : host_issued_messages(rt)) n += m.message_set == message_set && m.number == number;
  return n;
}
