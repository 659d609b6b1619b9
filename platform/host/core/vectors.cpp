// The host's operation table: every slot named in the table starts as a trap of the exact
// signature that ends the step with "uncalled host slot v/s"; services then register their
// routines over the traps. Also checks at compile time that no (vector, slot) is taken twice.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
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

namespace {

// The traps, built once and shared by every runtime: one row of kSlotCount routines per
// vector that declares a slot, and one row of undeclared-slot traps for all the others (most
// of the 512 vectors), so a runtime starts from a few pages instead of a full table.
struct TrapRows {
  std::vector<std::unique_ptr<HostRoutine[]>> rows;  // the declaring vectors' rows
  std::unique_ptr<HostRoutine[]> undeclared;
  std::array<const HostRoutine*, kVectorCount> of{};  // vector -> its row
};

const TrapRows& trap_rows() {
  static const TrapRows table = [] {
    TrapRows t;
    t.undeclared = std::make_unique<HostRoutine[]>(kSlotCount);
    std::fill_n(t.undeclared.get(), kSlotCount, reinterpret_cast<HostRoutine>(&trap_undeclared_slot));
    std::array<HostRoutine*, kVectorCount> own{};
    const auto put = [&](int v, int s, HostRoutine trap) {
      if (own[static_cast<std::size_t>(v)] == nullptr) {
        t.rows.push_back(std::make_unique<HostRoutine[]>(kSlotCount));
        own[static_cast<std::size_t>(v)] = t.rows.back().get();
        std::copy_n(t.undeclared.get(), kSlotCount, own[static_cast<std::size_t>(v)]);
      }
      own[static_cast<std::size_t>(v)][s] = trap;
    };
#define QOR_HOST_OP(ret, name, v, s, params, args) put(v, s, reinterpret_cast<HostRoutine>(&traps::name));
#define QOR_HOST_OP_VA QOR_HOST_OP_VA_FILL
#define QOR_HOST_OP_VA_FILL(ret, name, v, s, params, args, last) put(v, s, reinterpret_cast<HostRoutine>(&traps::name));
#include "qor/abi/host_ops.def"
#undef QOR_HOST_OP
#undef QOR_HOST_OP_VA
#undef QOR_HOST_OP_VA_FILL
    for (int v = 0; v < kVectorCount; ++v) {
      const auto i = static_cast<std::size_t>(v);
      t.of[i] = own[i] != nullptr ? own[i] : t.undeclared.get();
    }
    return t;
  }();
  return table;
}

// The runtime's own row of vector v (a copy of its traps), made at the first write to it.
HostRoutine* own_row(HostRuntime* rt, int v) {
  auto& row = rt->own_rows[static_cast<std::size_t>(v)];
  if (row == nullptr) {
    row = std::make_unique<HostRoutine[]>(kSlotCount);
    std::copy_n(trap_rows().of[static_cast<std::size_t>(v)], kSlotCount, row.get());
    rt->vector_table[static_cast<std::size_t>(v)] = row.get();
  }
  return row.get();
}

}  // namespace

void init_vector_table(HostRuntime* rt) {
  const TrapRows& traps = trap_rows();
  rt->own_rows.clear();
  rt->own_rows.resize(kVectorCount);
  rt->service_registered.assign(static_cast<std::size_t>(kVectorCount) * kSlotCount, false);
  rt->usage.assign(kVectorCount, 0);
  rt->vector_table.resize(kVectorCount);
  // Until a routine is registered in it, a vector reads its (shared, never written) traps.
  for (int v = 0; v < kVectorCount; ++v) {
    rt->vector_table[static_cast<std::size_t>(v)] = const_cast<HostRoutine*>(traps.of[static_cast<std::size_t>(v)]);
  }
  rt->interface.vectors = rt->vector_table.data();
  rt->interface.usage_bytes = rt->usage.data();
}

void host_register_routine(HostRuntime* rt, int vector, int slot, HostRoutine routine,
                           HostRegistration kind) {
  if (rt == nullptr || vector < 0 || vector >= kVectorCount || slot < 0 || slot >= kSlotCount) return;
  std::size_t i = static_cast<std::size_t>(vector) * kSlotCount + slot;
  if (kind == HostRegistration::fallback && rt->service_registered[i]) return;
  own_row(rt, vector)[slot] = routine;
  rt->service_registered[i] = kind == HostRegistration::service;
}

void host_restore_trap(HostRuntime* rt, int vector, int slot) {
  if (rt == nullptr || vector < 0 || vector >= kVectorCount || slot < 0 || slot >= kSlotCount) return;
  std::size_t i = static_cast<std::size_t>(vector) * kSlotCount + slot;
  if (rt->own_rows[static_cast<std::size_t>(vector)] != nullptr) {
    rt->own_rows[static_cast<std::size_t>(vector)][slot] = trap_rows().of[static_cast<std::size_t>(vector)][slot];
  }
  rt->service_registered[i] = false;
}
