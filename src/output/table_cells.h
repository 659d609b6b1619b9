// Builders of the 32-byte attribute cells that table operations carry. Each returns a
// filled cell; a list is an array of them passed with its count.
#pragma once

#include <cstdint>
#include <cstring>

#include "qor/abi/table_system.h"

// Packs one attribute, an id with a typed value, into a fixed cell. The builders start from
// table_cell, which zeroes the whole cell, so bytes a builder does not set are 0; they then store
// a number, character, pointer or text. Pointers are kept as they are, so what they refer to must
// outlive the operation.
inline TableAttribute table_cell(std::uint16_t id, std::uint8_t kind) {
  TableAttribute cell;
  std::memset(&cell, 0, sizeof cell);
  cell.id = id;
  cell.kind = kind;
  return cell;
}

inline TableAttribute int_cell(std::uint16_t id, std::int32_t value) {
  TableAttribute cell = table_cell(id, kTableValueInt);
  std::memcpy(reinterpret_cast<char*>(&cell.value), &value, sizeof value);
  return cell;
}

// Writes bytes 4 to 7 of the value and leaves the first four zero, the opposite half from
// int_cell.
inline TableAttribute high_int_cell(std::uint16_t id, std::int32_t value) {
  TableAttribute cell = table_cell(id, kTableValueHighInt);
  std::memcpy(reinterpret_cast<char*>(&cell.value) + 4, &value, sizeof value);
  return cell;
}

inline TableAttribute char_cell(std::uint16_t id, char value) {
  TableAttribute cell = table_cell(id, kTableValueChar);
  std::memcpy(reinterpret_cast<char*>(&cell.value), &value, 1);
  return cell;
}

inline TableAttribute pointer_cell(std::uint16_t id, std::uint8_t kind, const void* pointer) {
  TableAttribute cell = table_cell(id, kind);
  cell.value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
  return cell;
}

inline TableAttribute object_cell(std::uint16_t id, const void* object) {
  return pointer_cell(id, kTableValueObject, object);
}
inline TableAttribute buffer_cell(const void* buffer) { return pointer_cell(kTableAttrBuffer, kTableValueBuffer, buffer); }
inline TableAttribute string_cell(std::uint16_t id, const void* string) {
  return pointer_cell(id, kTableValueString, string);
}
inline TableAttribute variable_cell(const void* descriptor) {
  return pointer_cell(kTableAttrVariable, kTableValueVariable, descriptor);
}

// Uses the cell's separate text fields and an explicit length, so the text needs no terminating
// zero.
inline TableAttribute text_cell(std::uint16_t id, const char* text, std::int64_t length) {
  TableAttribute cell = table_cell(id, kTableValueText);
  cell.text = text;
  cell.text_length = length;
  return cell;
}
