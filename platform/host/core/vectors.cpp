// The host's operation table: every slot named in the table starts as a trap of the exact
// signature that ends the step with "uncalled host slot v/s"; services then register their
// routines over the traps. Also checks at compile time that no (vector, slot) is taken twice.
#include <algorithm>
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

namespace {

// The vectors that hold a declared slot, and how many they are.
constexpr std::array<bool, kVectorCount> kDeclaredVectors = [] {
  std::array<bool, kVectorCount> declared{};
  for (const SlotId& id : kDeclaredSlots) declared[static_cast<std::size_t>(id.vector)] = true;
  return declared;
}();
constexpr std::size_t kDeclaredVectorCount = [] {
  std::size_t n = 0;
  for (bool declared : kDeclaredVectors) n += declared ? 1 : 0;
  return n;
}();

// The row that every vector without declared slots reads: the undeclared-slot trap throughout.
const HostRoutine* undeclared_row() {
  static const std::array<HostRoutine, kSlotCount> row = [] {
    std::array<HostRoutine, kSlotCount> traps;
    traps.fill(reinterpret_cast<HostRoutine>(&trap_undeclared_slot));
    return traps;
  }();
  return row.data();
}

// The trap of (vector, slot).
HostRoutine trap_of(int vector, int slot) {
#define QOR_HOST_OP(ret, name, v, s, params, args) \
  if (vector == (v) && slot == (s)) return reinterpret_cast<HostRoutine>(&traps::name);
#define QOR_HOST_OP_VA(ret, name, v, s, params, args, last) QOR_HOST_OP(ret, name, v, s, params, args)
#include "qor/abi/host_ops.def"
#undef QOR_HOST_OP
#undef QOR_HOST_OP_VA
  return reinterpret_cast<HostRoutine>(&trap_undeclared_slot);
}

// Makes `row` the row of `vector`, holding the vector's traps.
void adopt_row(HostRuntime* rt, int vector, HostSlotRow& row) {
  std::copy(undeclared_row(), undeclared_row() + kSlotCount, row.routines.begin());
#define QOR_HOST_OP(ret, name, v, s, params, args) \
  if (vector == (v)) row.routines[s] = reinterpret_cast<HostRoutine>(&traps::name);
#define QOR_HOST_OP_VA(ret, name, v, s, params, args, last) QOR_HOST_OP(ret, name, v, s, params, args)
#include "qor/abi/host_ops.def"
#undef QOR_HOST_OP
#undef QOR_HOST_OP_VA
  row.service.reset();
  rt->slot_rows[static_cast<std::size_t>(vector)] = &row;
  rt->vector_table[static_cast<std::size_t>(vector)] = row.routines.data();
}

// The row of its own of `vector`, made the first time.
HostSlotRow& own_row(HostRuntime* rt, int vector) {
  HostSlotRow* row = rt->slot_rows[static_cast<std::size_t>(vector)];
  if (row == nullptr) {
    rt->other_rows.push_back(std::make_unique_for_overwrite<HostSlotRow>());
    row = rt->other_rows.back().get();
    adopt_row(rt, vector, *row);
  }
  return *row;
}

// The declared vectors' rows of the last runtime destroyed, kept for the next one: a process
// that makes runtime after runtime (tests, the fuzz targets) reuses the block.
std::mutex g_spare_rows_mutex;
std::unique_ptr<HostSlotRow[]> g_spare_rows;

}  // namespace

void init_vector_table(HostRuntime* rt) {
  rt->usage.assign(kVectorCount, 0);
  rt->slot_rows.assign(kVectorCount, nullptr);
  rt->other_rows.clear();
  {
    std::lock_guard<std::mutex> lock(g_spare_rows_mutex);
    rt->declared_rows = std::move(g_spare_rows);
  }
  if (rt->declared_rows == nullptr) rt->declared_rows = std::make_unique_for_overwrite<HostSlotRow[]>(kDeclaredVectorCount);
  rt->vector_table.resize(kVectorCount);
  std::size_t next = 0;
  for (int v = 0; v < kVectorCount; ++v) {
    if (kDeclaredVectors[static_cast<std::size_t>(v)]) {
      adopt_row(rt, v, rt->declared_rows[next++]);
    } else {  // never written through: registering a routine gives the vector its own row first
      rt->vector_table[static_cast<std::size_t>(v)] =
          const_cast<HostRoutine*>(undeclared_row());
    }
  }
  rt->interface.vectors = rt->vector_table.data();
  rt->interface.usage_bytes = rt->usage.data();
}

void host_register_routine(HostRuntime* rt, int vector, int slot, HostRoutine routine,
                           HostRegistration kind) {
  if (rt == nullptr || vector < 0 || vector >= kVectorCount || slot < 0 || slot >= kSlotCount) return;
  HostSlotRow& row = own_row(rt, vector);
  const std::size_t s = static_cast<std::size_t>(slot);
  if (kind == HostRegistration::fallback && row.service[s]) return;
  row.routines[s] = routine;
  row.service[s] = kind == HostRegistration::service;
}

void host_restore_trap(HostRuntime* rt, int vector, int slot) {
  if (rt == nullptr || vector < 0 || vector >= kVectorCount || slot < 0 || slot >= kSlotCount) return;
  HostSlotRow* row = rt->slot_rows[static_cast<std::size_t>(vector)];
  if (row == nullptr) return;  // the traps' row
  const std::size_t s = static_cast<std::size_t>(slot);
  row->routines[s] = trap_of(vector, slot);
  row->service[s] = false;
}

void release_vector_table(HostRuntime* rt) {
  std::lock_guard<std::mutex> lock(g_spare_rows_mutex);
  if (g_spare_rows == nullptr) g_spare_rows = std::move(rt->declared_rows);
}
