// The data-set service for the runner, the statement parser and tests: open a step's input
// data set by name, set its BY variables, and describe an output data set by name. Libraries
// come from HostConfig (--data, --lib). Failures are issued as messages of catalog 910.
#pragma once

#include <string>
#include <vector>

#include "qor/abi/dataset.h"

struct HostRuntime;

struct HostByVariable {
  std::string name;
  bool descending = false;
};

// Opens "member" or "LIB.member" for reading; null after the message when it cannot be read.
// The handle is the data set the module receives (closed by host_close_data_set, or at the
// end of the step).
void* host_open_input_data_set(const std::string& name);

// BY processing for an input data set: groups of equal values in the given order; with
// `notsorted` any run of equal values is a group. False after the message (an unknown
// variable, or data not sorted as asked: the message names the first row out of order).
bool host_set_by_variables(void* data_set, const std::vector<HostByVariable>& by, bool notsorted);

// The same by variable numbers (1 = the data set's first variable), as the parser keeps them.
struct HostByNumber {
  int number = 0;
  bool descending = false;
};
bool host_set_by_numbers(void* data_set, const std::vector<HostByNumber>& by, bool notsorted);

// Fills the library and member of a data-set request (OUT=, BLUP=, PARMSDATA=) from a name;
// false after the message when the name breaks the naming rule.
bool host_fill_data_set_request(const std::string& name, DataSetRequest* request);

// Why an output data set named `name` (OUT=, BLUP=) could not be written, found before any
// step runs: the name breaks the naming rule, its library is not assigned, or its CSV or side
// file is the run's --json or --html file. The text of the message a step would give (without
// its severity); empty when none of these holds. The runner checks every step's outputs with
// it before the first step runs.
std::string host_output_data_set_problem(HostRuntime* runtime, const std::string& name);

// Number of input and output data sets open now (tests).
int host_open_data_set_count();
