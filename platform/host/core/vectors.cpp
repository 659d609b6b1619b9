// The host's operation table: every slot named in the table starts as a trap of the exact
// signature that ends the step with "uncalled host slot v/s"; services then register their
// routines over the traps. Also checks at compile time that no (vector, slot) is taken twice.
#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include "runtime_internal.h"

namespace {

struct SlotId {
  int vector;
  int slot;
};

#define QOR_HOST_OP(ret, name, v, s, params, args) SlotId{v, s},
#define QOR_HOST_OP_VA(ret, name, v, s, params, args, last) SlotId{v, s},
constexpr SlotId kDeclaredSlots[] = {
#include "qor/abi/host_ops.def"
};
#undef QOR_HOST_OP
#undef QOR_HOST_OP_VA

consteval bool slots_unique_and_in_range() {
  constexpr std::size_t n = sizeof(kDeclaredSlots) / sizeof(kDeclaredSlots[0]);
  for (std::size_t i = 0; i < n; ++i) {
    const SlotId& a = kDeclaredSlots[i];
    if (a.vector < 0 || a.vector >= kVectorCount || a.slot < 0 || a.slot >= kSlotCount) return false;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (a.vector == kDeclaredSlots[j].vector && a.slot == kDeclaredSlots[j].slot) return false;
    }
  }
  return true;
}
static_assert(slots_unique_and_in_range(),
              "host_ops*.def: a (vector, slot) pair is declared twice or out of range");

[[noreturn]] void trap_uncalled_slot(int vector, int slot) {
  HostRuntime& rt = host_runtime();
  issue_host_message(rt, 1, 1, vector, slot);
  host_end_step(1012);
  throw HostStepEnd{1012};
}

// A slot outside the table: the module has no stub for it, so only a corrupt call lands here.
void trap_undeclared_slot() { trap_uncalled_slot(-1, -1); }

namespace traps {
#define QOR_HOST_OP(ret, name, v, s, params, args) \
  ret name params { trap_uncalled_slot(v, s); }
#define QOR_HOST_OP_VA(ret, name, v, s, params, args, last) \
  ret name(QOR_HOST_OP_EXPAND params, va_list) { trap_uncalled_slot(v, s); }
#include "qor/abi/host_ops.def"
#undef QOR_HOST_OP
#undef QOR_HOST_OP_VA
}  // namespace traps

std::mutex g_registrars_mutex;

std::vector<HostServiceInstaller>& registered_installers() {
  static std::vector<HostServiceInstaller> installers;
  return installers;
}

}  // namespace

HostServiceRegistrar::HostServiceRegistrar(HostServiceInstaller installer) {
  std::lock_guard<std::mutex> lock(g_registrars_mutex);
  registered_installers().push_back(installer);
}

void run_registered_installers(HostRuntime* rt) {
  std::vector<HostServiceInstaller> installers;
  {
    std::lock_guard<std::mutex> lock(g_registrars_mutex);
    installers = registered_installers();
  }
  for (HostServiceInstaller install : installers) install(rt);
}

// The trap of every slot, built once: a runtime starts from a copy of it.
const std::vector<HostRoutine>& trap_table() {
  static const std::vector<HostRoutine> table = [] {
    std::vector<HostRoutine> slots(static_cast<std::size_t>(kVectorCount) * kSlotCount,
                                   reinterpret_cast<HostRoutine>(&trap_undeclared_slot));
#define QOR_HOST_OP(ret, name, v, s, params, args) \
  slots[static_cast<std::size_t>(v) * kSlotCount + s] = reinterpret_cast<HostRoutine>(&traps::name);
#define QOR_HOST_OP_VA QOR_HOST_OP_VA_FILL
#define QOR_HOST_OP_VA_FILL(ret, name, v, s, params, args, last) \
  slots[static_cast<std::size_t>(v) * kSlotCount + s] = reinterpret_cast<HostRoutine>(&traps::name);
#include "qor/abi/host_ops.def"
#undef QOR_HOST_OP
#undef QOR_HOST_OP_VA
#undef QOR_HOST_OP_VA_FILL
    return slots;
  }();
  return table;
}

void init_vector_table(HostRuntime* rt) {
  rt->traps = &trap_table();
  rt->slots = *rt->traps;
  rt->service_registered.assign(rt->slots.size(), false);
  rt->usage.assign(kVectorCount, 0);
  rt->vector_table.resize(kVectorCount);
  for (int v = 0; v < kVectorCount; ++v) rt->vector_table[v] = &rt->slots[static_cast<std::size_t>(v) * kSlotCount];
  rt->interface.vectors = rt->vector_table.data();
  rt->interface.usage_bytes = rt->usage.data();
}

void host_register_routine(HostRuntime* rt, int vector, int slot, HostRoutine routine,
                           HostRegistration kind) {
  if (rt == nullptr || vector < 0 || vector >= kVectorCount || slot < 0 || slot >= kSlotCount) return;
  std::size_t i = static_cast<std::size_t>(vector) * kSlotCount + slot;
  if (kind == HostRegistration::fallback && rt->service_registered[i]) return;
  rt->slots[i] = routine;
  rt->service_registered[i] = kind == HostRegistration::service;
}

void host_restore_trap(HostRuntime* rt, int vector, int slot) {
  if (rt == nullptr || vector < 0 || vector >= kVectorCount || slot < 0 || slot >= kSlotCount) return;
  std::size_t i = static_cast<std::size_t>(vector) * kSlotCount + slot;
  rt->slots[i] = (*rt->traps)[i];
  rt->service_registered[i] = false;
}
