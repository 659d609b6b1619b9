// Creating and destroying the host runtime: the interface record, session, procedure
// context, kernel and upper-case table, then every service installer (core first, then
// those other areas registered with QOR_HOST_SERVICES).
#include <cctype>
#include <iostream>
#include <thread>

#include "qor/host/parallel.h"
#include "runtime_internal.h"

void run_registered_installers(HostRuntime* rt);

namespace {
// Set by host_create_runtime and cleared by host_destroy_runtime. Outside that span host_runtime
// would dereference null, so code that may run there asks host_current_runtime and tests the
// result, as loop_threads does.
HostRuntime* g_current = nullptr;

// The records point into `*rt` itself, so the runtime must stay at one address and must not be
// copied while the module holds its interface.
void link_records(HostRuntime* rt) {
  HostInterface& hi = rt->interface;
  rt->session.current_session = 1;
  rt->session.step_link = &rt->step_link;
  rt->session.session_handle = &rt->session;
  rt->step_link.procedure = &rt->procedure;
  hi.session = &rt->session;
  for (int c = 0; c < 256; ++c) rt->upcase[c] = static_cast<unsigned char>(std::toupper(c));
  hi.upcase_table = rt->upcase;
  hi.collation = &rt->collation;
  rt->national_language.encoding = 1;  // a single-byte session encoding
  hi.national_language = &rt->national_language;
  hi.current_session_cell = nullptr;
  rt->cpu.capability_word = &rt->capability_word;
  hi.cpu_features = &rt->cpu;
  hi.kernel = &rt->kernel;
  hi.no_session = nullptr;
}
}  // namespace

HostRuntime& host_runtime() { return *g_current; }

HostRuntime* host_current_runtime() { return g_current; }

HostRuntime* host_create_runtime(const HostConfig& config, std::string* error) {
  auto* rt = new HostRuntime;
  rt->config = config;
  rt->log = config.log != nullptr ? config.log : &std::cerr;
  rt->out = config.out != nullptr ? config.out : &std::cout;
  // Set before the configured options are applied, so that a CPUCOUNT among them replaces this
  // default.
  rt->options.cpucount = qor::host::usable_cpus();
  rt->step_thread = std::this_thread::get_id();
  link_records(rt);
  // Fills the slots with traps, so it has to come before the installers put their routines there.
  init_vector_table(rt);
  g_current = rt;
  install_memory_services(rt);
  install_status_services(rt);
  install_message_services(rt);
  install_closure_services(rt);
  install_option_services(rt);
  install_clock_services(rt);
  install_trace_services(rt);
  install_utility_file_services(rt);
  install_library_services(rt);
  install_kernel_services(rt);
  install_text_services(rt);
  install_placeholder_services(rt);
  run_registered_installers(rt);
  // The first refused option ends the creation: the whole runtime is taken down, the later options
  // are not read, and the caller gets null with the message in `error`.
  for (const auto& [name, value] : config.options) {
    if (!host_set_option(rt, name, value, error)) {
      host_destroy_runtime(rt);
      return nullptr;
    }
  }
  return rt;
}

void host_destroy_runtime(HostRuntime* rt) {
  if (rt == nullptr) return;
  // Threads are joined first because they may still use the state released below.
  join_host_threads();
  rt->service_states.clear();
  release_utility_files(rt, true);
  destroy_allocators(rt);
  unload_libraries(rt);
  // A newer runtime may have become the current one, and destroying an older one must leave it in
  // place.
  if (g_current == rt) g_current = nullptr;
  release_vector_table(rt);
  delete rt;
}

HostInterface* host_interface(HostRuntime* rt) { return &rt->interface; }

const HostConfig& host_config(HostRuntime* rt) { return rt->config; }

const HostStep* host_current_step(HostRuntime* rt) { return rt->step; }

int host_worst_status(HostRuntime* rt) { return rt->worst_status; }

std::int64_t host_after_sweep_count(HostRuntime* rt) { return rt->after_sweeps; }

const std::string& host_step_data_set(HostRuntime* rt) { return rt->step_data_set; }

std::ostream& host_log_stream(HostRuntime* rt) { return *rt->log; }

std::ostream& host_table_stream(HostRuntime* rt) { return *rt->out; }

// The first request for a type creates an empty pointer for the caller to fill. The reference
// stays good while other types are added, since map nodes do not move.
std::shared_ptr<void>& host_service_state_cell(HostRuntime* rt, std::type_index type) {
  return rt->service_states[type];
}

// Routines stay registered across steps and run in the order they were added. One must not
// register another while it runs: end_step is then looping over this vector, and growing it would
// invalidate the loop.
void host_on_step_end(HostRuntime* rt, std::function<void(HostRuntime*)> routine) {
  rt->step_end_routines.push_back(std::move(routine));
}
