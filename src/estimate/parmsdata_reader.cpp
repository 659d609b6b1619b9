// The PARMSDATA= data set through the host's data-set operations: variable look-up, a record
// view over a scratch row, and one pass of reads.
#include "estimate/parmsdata_reader.h"
#include "levelize/row_access.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "parse/effects/parse_services.h"
#include "host/message_names.h"
#include "qor/abi/dataset.h"

namespace {
constexpr const char* kOptionName = "PARMSDATA=";

// The descriptor of variable `number`: the host writes its address into the caller's record.
const VariableDescriptor* descriptor_of(void* data_set, std::uint32_t number) {
  // Zero-filled so that the pointer copied out below reads as null if the host writes nothing;
  // find_numeric tests for that before using it.
  unsigned char record[160] = {};
  host_variable_descriptor(data_set, number, reinterpret_cast<VariableDescriptor**>(record));
  const VariableDescriptor* d = nullptr;
  std::memcpy(&d, record, sizeof d);
  return d;
}

// Looks up a numeric variable: 0 found, 1 absent, 2 present but not numeric (message issued).
int find_numeric(void* data_set, const char* name, std::int64_t length, std::uint32_t* number) {
  // A failed look-up and a variable number of 0 both count as absent, which lets the caller try
  // another name.
  if (host_find_variable(data_set, name, length, number, 0) != 0 || *number == 0) return 1;
  const VariableDescriptor* d = descriptor_of(data_set, *number);
  if (d != nullptr && d->type != kVariableNumeric) {
    std::string line;
    std::string_view text;
    if (first_text_value(data_set, static_cast<std::int32_t>(*number), &line, &text)) {
      host_issue_message(kCatalog, msg::kParmsDataValueNotNumeric, static_cast<int>(d->name_length), d->name, static_cast<int>(line.size()),
                         line.data(), static_cast<int>(text.size()), text.data());
    } else {
      host_issue_message(kCatalog, msg::kParmsDataNotNumeric, static_cast<int>(d->name_length), d->name, kOptionName);
    }
    return 2;
  }
  return 0;
}

}  // namespace

// Settles the form first, then collects the variable numbers, binds them to a row of doubles and
// copies out every record. Whether the records make up whole points is not checked here:
// search_parms_records does that through count_parmsdata_points.
int read_parmsdata_records(void* data_set, std::int32_t count, ParmsDataRecords* out) {
  assert(data_set != nullptr && out != nullptr);
  out->records.clear();
  std::vector<std::uint32_t> numbers;
  std::uint32_t number = 0;
  int found = find_numeric(data_set, "Estimate", 8, &number);
  // "Est" is tried only when "Estimate" is absent; an "Estimate" that is not numeric ends the step
  // instead. Either name takes precedence over CovP variables.
  if (found == 1) found = find_numeric(data_set, "Est", 3, &number);
  if (found == 2) {
    end_step_after_error();
  }
  out->single_form = found == 0;
  if (out->single_form) {
    numbers.push_back(number);
  } else {
    for (std::int32_t i = 1; i <= count; ++i) {
      char name[10];
      std::memset(name, ' ', sizeof name);
      const int written = std::snprintf(name, sizeof name, "CovP%d", i);
      // The look-up passes 9 characters padded with blanks, so the null that snprintf adds must be
      // overwritten: for i = 12, "CovP12" has length 6 and name[6] becomes a blank. With 9
      // characters written the null sits at name[9], outside the length passed.
      if (written > 0 && written < 9) name[written] = ' ';
      const int f = find_numeric(data_set, name, 9, &number);
      if (f == 1) {
        host_issue_message(kCatalog, msg::kParmsDataNoCovP, static_cast<std::int64_t>(count));
        end_step_after_error();
      }
      if (f == 2) {
        end_step_after_error();
      }
      // Pushed in parameter order, so column k of a record holds CovP(k+1), the value of parameter
      // k.
      numbers.push_back(number);
    }
  }

  host_prepare_data_set(data_set);
  void* view = nullptr;
  const auto width = static_cast<std::int32_t>(numbers.size());
  if (host_create_record_view(data_set, width, &view) != 0 || view == nullptr) {
    end_step_after_error();
  }
  for (std::int32_t k = 0; k < width; ++k) {
    // Variable k lands at byte 8 * k, matching element k of the row of doubles: the third variable
    // fills bytes 16 to 23.
    host_bind_view_variable(view, numbers[k], 0, static_cast<std::uintptr_t>(8 * k), 8, kBindStored, 0, 0);
  }
  host_finish_view(view);

  host_begin_pass(data_set, kBeginPassCode, 0);
  std::vector<double> row(static_cast<std::size_t>(width));
  while (read_next_record(data_set)) {
    fetch_view_record(view, row.data());
    // push_back copies the row, so the next fetch can overwrite it without touching records
    // already stored.
    out->records.push_back(row);
  }
  return 0;
}
