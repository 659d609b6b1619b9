// Small number chores shared by every area: array fills and scans, the key order of level
// trees (doubles with the host's missing values, int32 values or byte strings) and a power
// with a status. Pure functions.
#pragma once

#include <cstdint>

void fill_doubles(double value, double* array, std::int64_t n);

// 1 when some element is a NaN (every missing value is one), else 0.
int has_nan(const double* array, std::int64_t n);

// 1 when some 8-byte element has its top 16 bits all ones, else 0.
int has_missing_value(const void* array, std::int64_t n);

// Three-way comparison of keys at `offset`: key_length < 0 doubles with missing values
// (._ < . < .A < ... < .Z < numbers), 0 int32, > 0 bytes as memcmp. Returns -1, 0 or 1.
int compare_keys(const void* key_a, const void* key_b, std::int64_t key_length, std::int64_t offset);

// Status of power_with_status.
enum class PowerStatus : int { kComputed = 0, kOverflow = 1, kNegativeBase = 2, kZeroBase = 3 };

// x^y with a status; for a status other than kComputed the result is the host missing value.
double power_with_status(double x, double y, PowerStatus* status);
