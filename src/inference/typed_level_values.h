// Typed level values: a list of texts that names one level of an effect (the control level
// of LS-means differences), turned into the index of that level's design column. Each part
// of the effect (its constructed pieces, then its CLASS part) takes a fixed number of values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DesignDescription;
struct ModelEffect;

// Values part k takes: the CLASS part (k = the effect's piece count) one per CLASS
// variable; a MULTIMEMBER or LAG piece 1; a COLLECTION piece one per CLASS member; SPLINE
// and POLYNOMIAL pieces none.
std::int32_t count_part_values(const ModelEffect* effect, std::int32_t k);
// The values the whole effect takes.
std::int32_t count_effect_values(const ModelEffect* effect);

// Column of part k (within the part) that the trimmed values name, -1 when none does. The
// CLASS part compares the formatted levels of each observed combination, case included.
std::int32_t match_typed_levels(const ModelEffect* effect, std::int32_t k, const std::vector<std::string>& values);

// Column of the effect (0 .. columns - 1) that values first .. first + n - 1 of the parsed
// value list name; -1 after reporting too few values, or values (one or several) that name
// no level. More values than the effect takes are reported and the extra ones ignored. No
// value: column 0.
std::int32_t typed_values_to_column(std::int32_t n, const void* value_list, std::int32_t first,
                                    const DesignDescription* design, const ModelEffect* effect);
