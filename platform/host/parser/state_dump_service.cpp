// The statement-state dump of `qor parse --state`: the module asks whether a dump is
// wanted after reading the statements, hands over its JSON text, and the step ends there.
#include <ostream>

#include "../core/runtime_internal.h"
#include "qor/host/op_registry.h"
#include "qor/host/parser/parser_service.h"

namespace qor::host {
namespace {

std::ostream* g_state_dump = nullptr;

int32_t state_dump_requested() { return g_state_dump != nullptr ? 1 : 0; }

void write_state_dump(const char* text, int64_t length) {
  if (g_state_dump == nullptr) return;
  g_state_dump->write(text, length);
  *g_state_dump << '\n';
  g_state_dump->flush();
  HostRuntime& rt = host_runtime();
  run_step_cleanups(&rt);
  throw HostStepEnd{rt.step_status};
}

void install_state_dump_service(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_state_dump_requested>(rt, &state_dump_requested);
  host_register_op<op::host_write_state_dump>(rt, &write_state_dump);
}

QOR_HOST_SERVICES(install_state_dump_service);

}  // namespace

void host_set_state_dump(std::ostream* out) { g_state_dump = out; }

}  // namespace qor::host
