// Library loading and the module-side callbacks of the test harness (see bridge_harness.h).
#include "bridge_harness.h"

#include <dlfcn.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// The objective value stored when the function cannot be evaluated at a point: the largest finite
// double.
constexpr double kLargestDouble = 1.7976931348623157e308;

// One list for the whole process, so notes from all sessions collect here until take_library_notes
// empties it.
std::vector<std::string> g_notes;

void capture_note(void*, int severity, const char* text) {
  static const char* const kPrefix[] = {"NOTE: ", "WARNING: ", "ERROR: "};
  // severity indexes the prefix table directly and must be 0, 1 or 2.
  g_notes.push_back(std::string(kPrefix[severity]) + text);
}

BridgeEntryRoutine load_entry() {
  // The static initializer loads the library once and keeps the handle open for the rest of the
  // process. If it throws, the next call tries again.
  static BridgeEntryRoutine entry = [] {
    // RTLD_NOW resolves undefined functions at load time, so an unresolved one fails here with a
    // message and not in the middle of a run.
    void* handle = dlopen(QORVEXBR_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    auto set_writer = reinterpret_cast<BridgeSetLogWriterRoutine>(dlsym(handle, "bridge_set_log_writer"));
    // The writer is set before the entry routine is handed out, so notes from the first session's
    // opening are captured too. A library without this symbol is still accepted.
    if (set_writer != nullptr) set_writer(capture_note, nullptr);
    return reinterpret_cast<BridgeEntryRoutine>(dlsym(handle, "bridge_entry"));
  }();
  return entry;
}

ModuleSide& module_of(BridgeSession* session) {
  return *static_cast<ModuleSide*>(session->state->point->user);
}

// The common part of the three callbacks; mirrors the module's bookkeeping.
int evaluate(BridgeSession* session, CallbackKind kind) {
  ModuleSide& m = module_of(session);
  // Both exceptions leave through the library's frames, before the evaluation is counted or
  // recorded.
  if (m.throw_in_callback) throw HostStepEnd{1012};
  if (m.out_of_memory_in_callback) throw std::bad_alloc();
  const std::size_t n = m.objective.start.size();
  const double* x = session->problem->free_values;
  OptimizerState& state = *session->state;
  int code = 0;
  double f = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] < m.lower[i] || x[i] > m.upper[i]) code = 5;
  if (code == 0 && m.objective.fails(x)) {
    code = 1;
    f = kLargestDouble;
  }
  if (code == 0) {
    f = m.objective.value(x);
    // A Hessian request fills the gradient as well. When the evaluation fails, neither array is
    // touched and both keep their earlier contents.
    if (kind != CallbackKind::Objective) m.objective.gradient(x, state.point->gradient);
    if (kind == CallbackKind::Hessian) m.objective.hessian(x, state.hessian->packed);
  }
  state.point->objective = f;
  *state.counters->objective_slot = f;
  state.counters->evaluations += 1;
  // The point is copied because free_values is the live array of the problem, which changes from
  // call to call. Failed evaluations are recorded with their code.
  m.calls.push_back({kind, std::vector<double>(x, x + n), code});
  return code;
}

int objective_callback(BridgeSession* s) { return evaluate(s, CallbackKind::Objective); }
int gradient_callback(BridgeSession* s) { return evaluate(s, CallbackKind::Gradient); }
int hessian_callback(BridgeSession* s) { return evaluate(s, CallbackKind::Hessian); }

int report_callback(BridgeSession* session) {
  ModuleSide& m = module_of(session);
  const OptimizerState& state = *session->state;
  const double* x = session->problem->free_values;
  const std::size_t n = m.objective.start.size();
  const double* g = state.point->gradient;
  // A missing gradient is recorded as an empty vector, so a test can tell it from a gradient of
  // zeros.
  m.reports.push_back({static_cast<int>(state.counters->iteration), state.point->objective,
                       std::vector<double>(x, x + n), g != nullptr ? std::vector<double>(g, g + n) : std::vector<double>{}});
  return 0;
}

}  // namespace

NloptionsNode::NloptionsNode() : node_(88, 0), slots_(80 * 24, 0) {
  std::memcpy(node_.data() + 8, "NLOPTIONS", 9);
}

const void* NloptionsNode::node() const {
  const std::uint8_t* record = slots_.data();
  // The last 8 bytes of the 88-byte node hold the address of the slot records. It is written on
  // each call, so it belongs to this object even after a copy. The returned pointer is valid only
  // as long as the object.
  std::memcpy(node_.data() + 80, &record, sizeof record);
  return node_.data();
}

NloptionsNode& NloptionsNode::slot(int index, double value) {
  // Each slot takes 24 bytes, a marker byte first and the value 8 bytes in: slot 3 has its marker
  // at byte 72 and its value at 80. index must be 0 to 79.
  slots_[index * 24] = 1;
  std::memcpy(slots_.data() + index * 24 + 8, &value, sizeof value);
  return *this;
}

NloptionsNode& NloptionsNode::bit(int index) {
  // Bits count from the high end of each byte, starting at byte 40: index 10 sets mask 0x20 in
  // byte 41. Indices from 320 on would run into the pointer at byte 80.
  node_[40 + index / 8] |= static_cast<std::uint8_t>(0x80 >> (index % 8));
  return *this;
}

// The problem receives pointers into this object's vectors and the object's own address, so the
// object must stay in place, and the vectors must not be resized, while the session is open.
ModuleSide::ModuleSide(const TestObjective& t, Installed installed, bool report)
    : objective(t), free_values(t.start), lower(t.lower), upper(t.upper) {
  int scratch = 0;
  if (load_entry()(&session, &scratch) != 0) throw std::runtime_error("bridge entry failed");
  OptimizerProblem& p = *session.problem;
  p.free_count = static_cast<int>(t.start.size());
  p.free_values = free_values.data();
  p.flags &= ~1u;
  p.minimize = 1;
  p.use_callbacks = 1;
  p.user = this;
  p.bounds_present = 1;
  p.lower_bounds = lower.data();
  p.upper_bounds = upper.data();
  session.callbacks->objective = objective_callback;
  // The choices build on each other: installing the Hessian callback also installs the gradient
  // one.
  session.callbacks->objective_gradient = installed != Installed::ObjectiveOnly ? gradient_callback : nullptr;
  session.callbacks->objective_hessian = installed == Installed::WithHessian ? hessian_callback : nullptr;
  session.iteration_report = report ? report_callback : nullptr;
  // Drops notes collected up to this point, so a test sees only what its own calls produce.
  take_library_notes();
}

ModuleSide::~ModuleSide() {
  if (session.methods != nullptr) session.methods->release(&session);
}

int ModuleSide::apply_options(const NloptionsNode& node) {
  return session.methods->apply_options(&session, session.problem, node.node());
}

int ModuleSide::set_technique(int technique) {
  session.problem->technique = technique;
  return session.methods->set_technique(&session, technique);
}

int ModuleSide::run() { return session.methods->run(&session); }

std::vector<std::string> take_library_notes() {
  std::vector<std::string> notes;
  // The swap hands over the notes and leaves the shared list empty, so each note is returned once.
  notes.swap(g_notes);
  return notes;
}
