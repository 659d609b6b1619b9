// Reading the PARMSDATA= data set into records of covariance-parameter values: the variable
// "Estimate" (or "Est"), one parameter per record, or the variables CovP1 to CovPU, one point
// per record. Each record is read into a scratch row, never into the parameters themselves.
#pragma once

#include <cstdint>
#include <vector>

struct ParmsDataRecords {
  std::vector<std::vector<double>> records;  // one value (single form) or U values per record
  bool single_form = false;
};

// Reads every record of `data_set` for `count` parameters. Returns 0, or 1 with the step
// ended (kStatusAfterError) after reporting a variable that is not numeric, a missing CovP
// variable, or a record view the host cannot make.
int read_parmsdata_records(void* data_set, std::int32_t count, ParmsDataRecords* out);
