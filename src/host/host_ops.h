// The module's stubs of every host operation, generated from the one operation table:
// each stub marks its vector's usage byte and calls the routine at its (vector, slot),
// passing the arguments and the result unchanged.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qor/abi/host_interface.h"

#define QOR_HOST_OP(ret, name, vector, slot, params, args) ret name params;
#define QOR_HOST_OP_VA(ret, name, vector, slot, params, args, last) \
  ret name(QOR_HOST_OP_EXPAND params, ...);
#define QOR_HOST_OP_EXPAND(...) __VA_ARGS__
#include "qor/abi/host_ops.def"
#undef QOR_HOST_OP
#undef QOR_HOST_OP_VA
