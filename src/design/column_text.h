// Text rules of design-column names and labels: the label of a CLASS level within 256
// characters, the room a variable's name takes in a column name, and level texts made into
// valid name parts.
#pragma once

#include <cstdint>
#include <string>

// Variable label, separator and level text within 256 characters: when they do not fit,
// a label above 128 characters and a text above 128 - separator share the room.
std::string compose_level_label(const std::string& label, const std::string& separator,
                                const std::string& text);

// Characters of a variable's name kept in column names for the maximum name length m:
// m less max(2, the format name's length), no more than the name itself.
std::int32_t name_part_length(std::int32_t m, std::int32_t format_name_length, std::int32_t name_length);

// Under VALIDVARNAME=ANY the text is unchanged; otherwise a numeric-looking text (only
// "1234567890.-+E", not starting with E) has + - . turned into P N D.
std::string convert_numeric_text(const std::string& text, bool validvarname_any);

// The text cut to at most `limit` characters.
std::string cut_text(const std::string& text, std::int32_t limit);

// Appends `part` to a label, with the separator when both are non-empty, within 256.
void append_label_part(std::string* label, const std::string& part, const char* separator);
