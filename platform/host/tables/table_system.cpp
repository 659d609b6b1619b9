// The stand-in table system's step state: document placement, string objects, message
// texts, failure switches and the session opening. The handlers of the object classes
// (table_handlers.cpp) work on this state.
#include <cstring>

#include "../core/runtime_internal.h"
#include "table_objects.h"

namespace qor::tables {
namespace {

// Not owned: TableRun sets it and the destructor clears it. The table services and
// begin_table_by_group read it on each call, and null means there is no table output.
TableSystem* g_active_system = nullptr;

// The first `limit` characters of a text, stopping at a NUL.
std::string bounded_text(const char* text, std::int64_t limit) {
  // A negative limit has to stop here, because the cast to size_t below would turn it into a huge
  // length.
  if (text == nullptr || limit <= 0) return {};
  const void* end = std::memchr(text, 0, static_cast<size_t>(limit));
  // Without a NUL the whole limit is taken, so the text need not be terminated but must be
  // readable for `limit` bytes. "ab\0cd" with limit 5 gives "ab".
  size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - text) : static_cast<size_t>(limit);
  return std::string(text, length);
}

// Fills "%d" directives of a message text with up to two int arguments; "%%" is a percent.
std::string fill_message_arguments(const std::string& text, std::int64_t first, std::int64_t second) {
  std::string out;
  std::int64_t args[2] = {first, second};
  int used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      // Arguments are used in order, so "%d of %d%%" with 3 and 7 gives "3 of 7%". A third "%d",
      // any other directive and a percent at the very end are copied as they stand.
      if (text[i + 1] == 'd' && used < 2) {
        out += std::to_string(args[used++]);
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

DocStep& TableSystem::State::current_step() {
  if (!step_open) {
    document.steps.push_back(DocStep{"TOVARIN", 0, {}, {}, {}, true});
    step_open = true;
    finished_groups = 0;
  }
  return document.steps.back();
}

DocByGroup& TableSystem::State::current_by_group() {
  DocStep& step = current_step();
  if (step.groups.empty()) step.groups.push_back(DocByGroup{});
  return step.groups.back();
}

// The result depends on open_groups at the moment of the call, so a group must be popped before it
// is placed itself.
std::vector<DocItem>& TableSystem::State::current_items() {
  if (!open_groups.empty()) return open_groups.back()->group.items;
  return current_by_group().items;
}

std::int32_t TableSystem::State::reject(std::int32_t status, const std::string& what) {
  current_step().log.push_back(DocLogEntry{0, 0, "ERROR", "Table system: " + what});
  return status;
}

std::optional<std::int32_t> TableSystem::State::switched_status(std::int32_t operation) {
  // Counting comes before the test, so the first call is number 1. With fail_at_operation 3 only
  // the third call matches, while fail_operation matches each call of that operation; 0 turns
  // either switch off.
  ++operations;
  const TableFailureSwitches& failure = options.failure;
  bool at_count = failure.fail_at_operation > 0 && operations == failure.fail_at_operation;
  bool at_operation = failure.fail_operation != 0 && failure.fail_operation == operation;
  if (at_count || at_operation) return failure.status;
  return std::nullopt;
}

std::string TableSystem::State::message_text(int catalog, int number) {
  if (catalog == 0) catalog = 856;
  // When a message source is set, the built-in catalog is not consulted, even if the source
  // returns an empty text; the result is then "Message 856-12" for number 12 of catalog 0.
  if (options.messages) {
    std::string text = options.messages(catalog, number);
    if (!text.empty()) return text;
  } else if (const CatalogEntry* entry = find_catalog_entry(catalog, number)) {
    return std::string(entry->text);
  }
  return "Message " + std::to_string(catalog) + "-" + std::to_string(number);
}

void* TableSystem::State::new_string(std::string text) {
  // A deque keeps its elements in place when it grows at the end, so the returned address holds
  // until release_finished_objects clears the strings.
  strings.push_back(HostString{kStringMagic, std::move(text)});
  return &strings.back();
}

void TableSystem::State::finish_groups(bool all) {
  if (!finished_group_sink || !step_open) return;
  DocStep& step = document.steps.back();
  // The last group stays because items may still be added to it; only the end of the step hands it
  // over too.
  const std::size_t keep = all ? 0 : 1;
  while (step.groups.size() > keep) {
    // The sink writes the group or throws before writing any of it: a group it could not take
    // stays for the next call.
    finished_group_sink(step, step.groups.front());
    step.groups.erase(step.groups.begin());
    ++finished_groups;
  }
  release_finished_objects();
}

// String objects live for the cell they are made for; a table is done once placed (within a
// step only by closing its output), a factoid once placed, a group and an output once closed.
// Once the step has ended, nothing of it is used again: an output left open goes too.
void TableSystem::State::release_finished_objects() {
  strings.clear();
  groups.remove_if([](const GroupObject& group) { return group.closed; });
  outputs.remove_if([this](const OutputObject& output) { return output.closed || !step_open; });
  tables.remove_if([](const DataTableObject& table) { return table.placed; });
  factoids.remove_if([](const FactoidObject& factoid) { return factoid.placed; });
}

TableSystem::TableSystem(TableSystemOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  build_table_classes(*state_);
}

TableSystem::~TableSystem() {
  // Another system may have become active since, and destroying this one must not switch that one
  // off.
  if (g_active_system == this) g_active_system = nullptr;
}

void TableSystem::begin_step(const std::string& procedure, bool procedure_step) {
  state_->document.steps.push_back(DocStep{procedure, 0, {}, {}, {}, procedure_step});
  state_->step_open = true;
  state_->finished_groups = 0;
}

void TableSystem::begin_by_group(std::optional<std::vector<ByValue>> by) {
  DocStep& step = state_->current_step();
  // Output placed before the first BY group makes a group without BY values. If it is still empty
  // it takes the values here, so no blank group precedes the first real one. Once the sink has
  // taken groups, the one left is not the step's first and is not reused.
  if (state_->finished_groups == 0 && step.groups.size() == 1 && !step.groups[0].by && step.groups[0].items.empty()) {
    step.groups[0].by = std::move(by);
    return;
  }
  step.groups.push_back(DocByGroup{std::move(by), {}});
  // The new group has to be pushed first: it is now the last and is kept, while the groups before
  // it go to the sink.
  state_->finish_groups(false);
}

void TableSystem::add_log_entry(DocLogEntry entry) { state_->current_step().log.push_back(std::move(entry)); }

void TableSystem::set_step_data_set(const std::string& name) { state_->current_step().data_set = name; }

// Unplaced tables and factoids go first, while the open groups can still receive them; then the
// groups close, and only then does the sink get the finished BY groups.
void TableSystem::end_step(int status) {
  State& s = *state_;
  DocStep& step = s.current_step();
  for (DataTableObject& table : s.tables) {
    // Without a sink, placed tables of earlier steps are still in the list, and their contents
    // have been moved out.
    if (table.placed) continue;
    table.placed = true;
    table.table.incomplete = true;
    s.current_items().push_back(DocItem{std::move(table.table)});
  }
  for (FactoidObject& factoid : s.factoids) {
    if (factoid.placed) continue;
    factoid.placed = true;
    s.current_items().push_back(DocItem{std::move(factoid.factoid)});
  }
  while (!s.open_groups.empty()) {
    GroupObject* group = s.open_groups.back();
    // Popping first makes current_items the enclosing group's list. With B open inside A, B moves
    // into A's items, then A into the BY group.
    s.open_groups.pop_back();
    group->closed = true;
    s.current_items().push_back(DocItem{std::move(group->group)});
  }
  step.status = status;
  s.finish_groups(true);
  s.step_open = false;
  // The release inside finish_groups ran with the step still open and kept open outputs; this
  // second pass drops them.
  if (s.finished_group_sink) s.release_finished_objects();
}

void TableSystem::set_finished_group_sink(FinishedGroupSink sink) { state_->finished_group_sink = std::move(sink); }

const TableDocument& TableSystem::document() const { return state_->document; }

std::int64_t TableSystem::operation_count() const { return state_->operations; }

std::int32_t TableSystem::open_session(OutputSession* session, std::int32_t flags) {
  if (session == nullptr) return kTableStatusBadAttribute;
  // Sessions keep a pointer to their root object, so roots are not released with the steps.
  state_->roots.push_back(HostObject{state_->root_class, state_.get(), ObjectKind::kRoot});
  session->root = &state_->roots.back();
  return 0;
}

void* TableSystem::make_string(const char* text, std::int64_t length) {
  return state_->new_string(bounded_text(text, length));
}

void* TableSystem::make_message_string(int catalog, int number, std::int64_t first, std::int64_t second) {
  return state_->new_string(fill_message_arguments(state_->message_text(catalog, number), first, second));
}

void* TableSystem::make_formatted_string(const char* format, std::int32_t format_length, std::int64_t width,
                                         const void* value) {
  // A negative length means the directive ends at a NUL; eight characters are enough to tell the
  // supported ones apart.
  std::string directive = format_length < 0 ? bounded_text(format, 8) : bounded_text(format, format_length);
  if (directive == "%k") return state_->new_string(string_object_text(value));
  if (directive == "%*s" || directive == "_%*s") {
    if (width < 0) width = 0;
    // The width limits the characters read and is also the field width: with width 5, "abc"
    // becomes "  abc" for "%*s" and stays "abc" for "_%*s".
    std::string text = bounded_text(static_cast<const char*>(value), width);
    if (directive == "%*s" && static_cast<std::int64_t>(text.size()) < width) {
      text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
    }
    return state_->new_string(std::move(text));
  }
  // The refusal goes to the step's log, and the caller still gets a valid, empty string object
  // instead of null.
  state_->reject(0, "unsupported string format \"" + directive + "\"");
  return state_->new_string("");
}

std::string string_object_text(const void* object) {
  if (object == nullptr) return {};
  const auto* string = static_cast<const HostString*>(object);
  // The magic word tells string objects from other records, which begin with a class pointer;
  // those give an empty text.
  if (string->magic != kStringMagic) return {};
  return string->text;
}

void activate_table_system(TableSystem* system) { g_active_system = system; }

TableSystem* active_table_system() { return g_active_system; }

void begin_table_by_group(std::optional<std::vector<ByValue>> by) {
  if (g_active_system != nullptr) g_active_system->begin_by_group(std::move(by));
}

}  // namespace qor::tables
