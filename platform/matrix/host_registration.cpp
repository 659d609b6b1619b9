// Registers the matrix extension with the stand-in host under "zqesm", in place of the host's
// trivial fallback of the same name. The test option "_matrixelements=N" lowers the number of
// stored elements a sparse matrix may hold, so that runs reach the "too large" path.
#include <qor/matrix/matrix_extension_factory.h>

#include <cmath>

#include "qor/host/extensions.h"
#include "qor/host/host.h"

namespace {

HostExtension* create_matrix_extension(HostRuntime* rt) {
  HostExtension* ext = qor_matrix_extension_create();
  const double limit = host_test_option(rt, "_matrixelements");
  if (ext && std::isfinite(limit) && limit >= 0) {
    qor_matrix_set_extension_element_limit(ext, static_cast<int64_t>(limit));
  }
  return ext;
}

}  // namespace

QOR_HOST_EXTENSION(zqesm, create_matrix_extension);
