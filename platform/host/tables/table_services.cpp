// The host's table vectors (session opening and string objects), served by the active
// stand-in table system. Without an active system the session opening fails and string
// objects are empty, so a module run without table output ends its step cleanly.
#include "qor/host/op_registry.h"
#include "qor/host/tables/table_host.h"

namespace qor::tables {
namespace {

std::int32_t open_table_session(void* session, std::int32_t flags) {
  TableSystem* system = active_table_system();
  if (system == nullptr) return kTableStatusOutOfOrder;
  return system->open_session(static_cast<OutputSession*>(session), flags);
}

void* table_message_string(std::int32_t catalog, std::int32_t message) {
  TableSystem* system = active_table_system();
  return system ? system->make_message_string(catalog, message, 0, 0) : nullptr;
}

void* table_message_string_args(std::int32_t catalog, std::int32_t message, std::int64_t first,
                                 std::int64_t second) {
  TableSystem* system = active_table_system();
  return system ? system->make_message_string(catalog, message, first, second) : nullptr;
}

void* table_string(const char* text, std::int64_t length) {
  TableSystem* system = active_table_system();
  return system ? system->make_string(text, length) : nullptr;
}

void* table_formatted_string(const char* format, std::int32_t format_length, std::int64_t width,
                             const void* value) {
  TableSystem* system = active_table_system();
  return system ? system->make_formatted_string(format, format_length, width, value) : nullptr;
}

void install_table_services(HostRuntime* runtime) {
  namespace op = qor::host::op;
  host_register_op<op::host_open_table_session>(runtime, &open_table_session);
  host_register_op<op::host_table_message_string>(runtime, &table_message_string);
  host_register_op<op::host_table_message_string_args>(runtime, &table_message_string_args);
  host_register_op<op::host_table_string>(runtime, &table_string);
  host_register_op<op::host_table_formatted_string>(runtime, &table_formatted_string);
}

}  // namespace
}  // namespace qor::tables

using qor::tables::install_table_services;
QOR_HOST_SERVICES(install_table_services);
