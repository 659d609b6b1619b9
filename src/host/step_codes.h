// The procedure's message catalog and the step statuses it ends a step with, declared once
// for every room. A message is a number within the catalog; a non-zero step status ends the
// step (the host unwinds it and runs the clean-up).
#pragma once

#include <cstdint>

// The procedure's own messages.
inline constexpr std::int32_t kCatalog = 856;
// A failed call of the matrix extension is reported as message kMatrixMessageBase + its code.
inline constexpr std::int32_t kMatrixMessageBase = 1000;

// Step status after an error the procedure has reported: the step ends.
inline constexpr std::int32_t kStatusAfterError = 1012;
// Step status when memory runs out: the step ends.
inline constexpr std::int32_t kOutOfMemory = 1016;

// Issues `message` of the catalog and ends the step with kStatusAfterError. Does not return
// inside a step.
void end_step_on_message(std::int32_t message);

// Reports a failed call of the matrix extension (message kMatrixMessageBase + code of the
// catalog) and ends the step with kStatusAfterError. Does not return inside a step.
void end_step_on_matrix_code(std::int32_t code);
