// The sink of the debugging views: host_level_dump_wanted tells the module which view the
// runner asked for (0 none), host_level_dump_write appends its text to the runner's stream.
#include <ostream>

#include "qor/host/level_dump.h"
#include "qor/host/op_registry.h"

namespace {

std::ostream* g_level_dump = nullptr;
int g_dump_kind = 0;

std::int32_t level_dump_wanted() { return g_level_dump != nullptr ? g_dump_kind : 0; }

void level_dump_write(const char* text, std::int64_t length) {
  if (g_level_dump == nullptr || text == nullptr || length <= 0) return;
  g_level_dump->write(text, length);
  g_level_dump->flush();
}

void install_level_dump_services(HostRuntime* rt) {
  namespace op = qor::host::op;
  host_register_op<op::host_level_dump_wanted>(rt, &level_dump_wanted);
  host_register_op<op::host_level_dump_write>(rt, &level_dump_write);
}

}  // namespace

void host_set_level_dump(std::ostream* out, int kind) {
  g_level_dump = out;
  g_dump_kind = out != nullptr ? kind : 0;
}

QOR_HOST_SERVICES(install_level_dump_services);
