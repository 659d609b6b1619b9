// Registering the host's implementation of an operation of the operation table. Each
// operation has a descriptor qor::host::op::<name> with its vector, slot and signature, so a
// service registers a routine of the exact signature. Services of every area install their
// routines from their own files through QOR_HOST_SERVICES; a fallback never replaces a service.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qor/abi/host_interface.h"

struct HostRuntime;

namespace qor::host::op {
#define QOR_HOST_OP_EXPAND(...) __VA_ARGS__
#define QOR_HOST_OP(ret, name, v, s, params, args) \
  struct name {                                    \
    static constexpr int vector = v;               \
    static constexpr int slot = s;                 \
    using Fn = ret(*) params;                      \
  };
#define QOR_HOST_OP_VA(ret, name, v, s, params, args, last)   \
  struct name {                                               \
    static constexpr int vector = v;                          \
    static constexpr int slot = s;                            \
    using Fn = ret (*)(QOR_HOST_OP_EXPAND params, va_list);   \
  };
#include "qor/abi/host_ops.def"
#undef QOR_HOST_OP
#undef QOR_HOST_OP_VA
}  // namespace qor::host::op

enum class HostRegistration {
  service,   // the area's real implementation
  fallback,  // a placeholder until the owning area registers its service
};

void host_register_routine(HostRuntime* runtime, int vector, int slot, HostRoutine routine,
                           HostRegistration kind);

// Puts the slot's trap back (tests of a missing service).
void host_restore_trap(HostRuntime* runtime, int vector, int slot);

template <typename Op>
void host_register_op(HostRuntime* runtime, typename Op::Fn routine) {
  host_register_routine(runtime, Op::vector, Op::slot, reinterpret_cast<HostRoutine>(routine),
                        HostRegistration::service);
}

template <typename Op>
void host_register_fallback_op(HostRuntime* runtime, typename Op::Fn routine) {
  host_register_routine(runtime, Op::vector, Op::slot, reinterpret_cast<HostRoutine>(routine),
                        HostRegistration::fallback);
}

// An installer registers an area's routines into a new runtime.
using HostServiceInstaller = void (*)(HostRuntime* runtime);

struct HostServiceRegistrar {
  explicit HostServiceRegistrar(HostServiceInstaller installer);
};

// At namespace scope in a service's file: QOR_HOST_SERVICES(install_dataset_services)
#define QOR_HOST_SERVICES(installer) \
  static const HostServiceRegistrar qor_host_registrar_##installer{installer}
