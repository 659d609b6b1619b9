// A table that spells its message numbers in the three ways the check refuses: a literal in a
// call (the title), a local enum for a row without a name (the Class label), and a constant for
// a row the catalog names already (the procedure title); the Levels label is named right.
#include <cstdint>

#include "host/message_names.h"

namespace {

enum LevelsMessage : std::int32_t {
  kClassLabel = 171,
};

constexpr std::int32_t kTitle = 3;

}  // namespace

void write_levels_table(OutputSession* session, char* cell, std::int32_t* levels) {
  host_issue_message(kCatalog, kTitle);
  begin_table(session, "ClassLevels", nullptr, -170, 0);
  define_char_column(session, "Class", cell, 8, kClassLabel);
  define_int_column(session, "Levels", kTableColumnBestInt, levels, msg::kLevelsLabel);
}
