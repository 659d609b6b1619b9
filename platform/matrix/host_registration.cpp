// Registers the matrix extension with the stand-in host under "zqesm", in place of the host's
// trivial fallback of the same name.
#include <qor/matrix/matrix_extension_factory.h>

#include "qor/host/extensions.h"

namespace {

HostExtension* create_matrix_extension(HostRuntime*) { return qor_matrix_extension_create(); }

}  // namespace

QOR_HOST_EXTENSION(zqesm, create_matrix_extension);
