// Generated stubs: set the usage byte of the operation's vector, then call the host's
// routine at (vector, slot). No lock: the byte is only ever set to 1, atomically.
#include "host/host_ops.h"

#include <atomic>

#include "host/module_globals.h"

namespace {

// Marks vector v as used and returns the routine at slot s.
template <typename Fn>
Fn host_routine(int vector, int slot) {
  HostInterface* hi = module_interface();
  std::atomic_ref<std::uint8_t>(hi->usage_bytes[vector]).store(1, std::memory_order_relaxed);
  return reinterpret_cast<Fn>(hi->vectors[vector][slot]);
}

struct VaListEnd {
  va_list& list;
  ~VaListEnd() { va_end(list); }
};

}  // namespace

#define QOR_HOST_OP(ret, name, vector, slot, params, args) \
  ret name params {                                        \
    using Fn = ret(*) params;                              \
    return host_routine<Fn>(vector, slot) args;            \
  }
#define QOR_HOST_OP_VA(ret, name, vector, slot, params, args, last)       \
  ret name(QOR_HOST_OP_EXPAND params, ...) {                              \
    using Fn = ret (*)(QOR_HOST_OP_EXPAND params, va_list);               \
    va_list list;                                                         \
    va_start(list, last);                                                 \
    VaListEnd end{list};                                                  \
    return host_routine<Fn>(vector, slot)(QOR_HOST_OP_EXPAND args, list); \
  }
#include "qor/abi/host_ops.def"
#undef QOR_HOST_OP
#undef QOR_HOST_OP_VA
