// Case-insensitive name comparison under the session's rules: the host's collation service
// when one is active and asks for folded comparison, else the interface record's case table.
#include "host/module_globals.h"
#include "host/host_ops.h"
#include "parse/text_utils.h"

int compare_names(const char* a, std::int64_t length_a, const char* b, std::int64_t length_b,
                  std::int64_t host_value) {
  const HostInterface* interface = module_interface();
  const HostCollationObject* collation = interface->collation;
  if (collation != nullptr && collation->active != nullptr && collation->active->folded_compare != 0)
    return host_compare_folded(a, length_a, b, length_b, host_value);
  return compare_names_folded(a, length_a, b, length_b, interface->upcase_table);
}
