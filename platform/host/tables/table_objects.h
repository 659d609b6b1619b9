// Internal records of the stand-in table system: host string objects, the object
// records the module addresses (each begins with its class pointer), the class records
// with their handler chains, and the per-step state that ties them to the document.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "qor/abi/table_system.h"
#include "qor/host/tables/table_host.h"

namespace qor::tables {

inline constexpr std::uint64_t kStringMagic = 0x474e4952545351ULL;  // "QSTRING"

// The host's one benign status: bits 11..21 hold 63 and bits 0..10 hold 53.
inline bool is_benign_status(std::uint32_t status) {
  return (status & 0x3ff800u) == 0x1f800u && (status & 0x7ffu) == 0x35u;
}

struct HostString {
  std::uint64_t magic = kStringMagic;
  std::string text;
};

enum class ObjectKind { kRoot, kManager, kData, kFactoid, kGroup, kOutput };

// Common head of every object: the class pointer must be the first word.
struct HostObject {
  TableClass* table_class = nullptr;
  TableSystem::State* state = nullptr;
  ObjectKind kind = ObjectKind::kRoot;
};

struct BoundColumn {
  std::int32_t type = 0;       // column type; 0 for a CLASS-value column
  const void* buffer = nullptr;
  std::int32_t width = 0;      // characters of a character buffer
  bool class_numeric = false;  // a numeric CLASS-value column reads a double
};

struct DataTableObject : HostObject {
  DocTable table;
  std::vector<BoundColumn> bound;
  bool columns_ended = false;
  bool template_bound = false;
  bool ended = false;
  bool placed = false;
  bool streamed = false;
  std::int32_t announced_rows = -1;
};

struct FactoidObject : HostObject {
  DocFactoid factoid;
  bool ended = false;
  bool placed = false;
};

struct GroupObject : HostObject {
  DocGroup group;
  bool closed = false;
};

struct OutputObject : HostObject {
  DataTableObject* table = nullptr;
  bool closed = false;
};

struct ManagerObject : HostObject {
  std::int32_t catalog = 856;
  bool closed = false;
  bool configured = false;
};

// One class record with its storage: handler records, entries and bucket heads.
struct ClassStorage {
  TableClass record{};
  std::vector<TableHandlerEntry*> heads;
  std::deque<TableHandlerEntry> entries;
  std::deque<TableHandlerRecord> handlers;
};

struct TableSystem::State {
  TableSystemOptions options;
  FinishedGroupSink finished_group_sink;
  TableDocument document;
  bool step_open = false;
  std::int64_t operations = 0;

  std::deque<ClassStorage> classes;
  TableClass* root_class = nullptr;
  TableClass* manager_class = nullptr;
  TableClass* data_class = nullptr;
  TableClass* factoid_class = nullptr;
  TableClass* group_class = nullptr;
  TableClass* output_class = nullptr;

  std::deque<HostObject> roots;
  std::deque<ManagerObject> managers;
  // Lists: with a finished-group sink, the objects of a finished group that are done are
  // taken out of the middle (release_finished_objects).
  std::list<DataTableObject> tables;
  std::list<FactoidObject> factoids;
  std::list<GroupObject> groups;
  std::list<OutputObject> outputs;
  std::deque<HostString> strings;
  std::vector<GroupObject*> open_groups;
  // BY groups of the current step already handed to the finished-group sink.
  std::size_t finished_groups = 0;

  // The current step and BY group, made on first use.
  DocStep& current_step();
  DocByGroup& current_by_group();
  // Where a closed item goes: the innermost open group, else the BY group.
  std::vector<DocItem>& current_items();
  // Records a malformed request in the step's log and returns `status`.
  std::int32_t reject(std::int32_t status, const std::string& what);
  // The failure switches: a status to return instead of (failing) or after (benign) the
  // operation, counted on every call.
  std::optional<std::int32_t> switched_status(std::int32_t operation);
  std::string message_text(int catalog, int number);
  void* new_string(std::string text);
  // Hands every BY group of the current step but the last (all of them with `all`) to the
  // finished-group sink and forgets them and the objects that are done. Nothing without a sink.
  void finish_groups(bool all);
  void release_finished_objects();
};

// Builds the class records of the stand-in (root, manager, data, factoid, group, output).
void build_table_classes(TableSystem::State& state);

// Applies the template's column styles to a table's columns when it is bound.
void apply_template_styles(DocTable& table);

}  // namespace qor::tables
