// Dispatch of table operations to host objects: the handler of an operation is found
// anew on every call by walking the hashed handler chains of the object's class and its
// parents; the attribute and close handlers are called directly.
#include "output/output_session.h"

std::int32_t send_object_message(void* object, TableClass* table_class, std::int32_t operation,
                                 std::int64_t count, TableAttribute* attributes) {
  TableClass* current = table_class ? table_class : static_cast<TableObjectHeader*>(object)->table_class;
  for (; current != nullptr; current = current->parent) {
    if (current->buckets == nullptr) continue;
    TableHandlerEntry* entry = current->buckets[operation & current->bucket_mask];
    for (; entry != nullptr; entry = entry->next) {
      if (entry->operation != operation) continue;
      TableHandlerRecord* handler = entry->handler;
      return handler->routine(object, entry->data, static_cast<std::int64_t>(handler->flags), count, attributes);
    }
  }
  return kTableStatusUnhandled;
}

std::int32_t set_object_attributes(void* object, std::int64_t count, TableAttribute* attributes) {
  TableClass* table_class = static_cast<TableObjectHeader*>(object)->table_class;
  TableHandlerRecord* handler = table_class->attribute_handler;
  if (handler == nullptr || handler->routine == nullptr) return kTableStatusUnhandled;
  return handler->routine(object, table_class->attribute_data, 1, count, attributes);
}

std::int32_t close_table_object(void* object) {
  TableClass* table_class = static_cast<TableObjectHeader*>(object)->table_class;
  TableHandlerRecord* handler = table_class->close_handler;
  if (handler == nullptr || handler->routine == nullptr) return kTableStatusUnhandled;
  return handler->routine(object, table_class->close_data, 4, 0, nullptr);
}
