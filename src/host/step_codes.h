// The procedure's message catalog and the step statuses it ends a step with, declared once
// for every room. A message is a number within the catalog; a non-zero step status ends the
// step (the host unwinds it and runs the clean-up).
#pragma once

#include <cstdint>

// The procedure's own messages.
inline constexpr std::int32_t kCatalog = 856;
// The shared catalogs the procedure issues messages of.
inline constexpr std::int32_t kParserCatalog = 129;       // the statement parser's set-up
inline constexpr std::int32_t kVariableCatalog = 172;     // variables, their levels, widths and sizes
inline constexpr std::int32_t kEffectCatalog = 174;       // effect lists, constructed effects, level workers
inline constexpr std::int32_t kLevelValueCatalog = 183;   // level values given by the statements
inline constexpr std::int32_t kLsmeansCatalog = 505;      // effects that cannot have LS-means
inline constexpr std::int32_t kConstructedCatalog = 839;  // rules of constructed effects
inline constexpr std::int32_t kDetailCatalog = 848;       // texts of the DETAILS tables of EFFECT statements
// A failed call of the matrix extension is reported as message kMatrixMessageBase + its code.
inline constexpr std::int32_t kMatrixMessageBase = 1000;

// Step status when the parser fails or a statement fails one of its checks: the step ends.
inline constexpr std::int32_t kStatusParseFailed = 2000;
// Step status after another statement error or a levelization error: the step ends.
inline constexpr std::int32_t kStatusStatementRefused = 3000;
// Step status of a warning that refuses part of the work (a statement, a table) while the
// step goes on.
inline constexpr std::int32_t kStatusWarning = 4;
// Step status of a BY group whose fit did not converge, or whose NLOPTIONS the optimizer
// refused: the step and the group's output go on.
inline constexpr std::int32_t kStatusFitFailed = 1;
// Step status of a BY group that failed while the other groups' output stays; without BY
// groups the step ends with kStatusAfterError instead.
inline constexpr std::int32_t kStatusGroupFailed = 112;
// Step status of a BY group without usable data while the other groups go on.
inline constexpr std::int32_t kStatusGroupNoData = 108;
// Step status when the step has no data to work with (no input data set, no usable row, data
// the equations cannot take): the step ends.
inline constexpr std::int32_t kStatusNoData = 1008;
// Step status after an error the procedure has reported: the step ends.
inline constexpr std::int32_t kStatusAfterError = 1012;
// Step status when memory runs out: the step ends.
inline constexpr std::int32_t kOutOfMemory = 1016;

// Step status when a host operation reports a status that is not the benign one.
inline constexpr std::int32_t kStatusHostFailed = 120;

// The one way to end a step: every function below hands its status to the host, which runs
// the clean-up and unwinds the step (on a worker thread, the worker). None comes back.

// Ends the step with `status`, which is not 0.
[[noreturn]] void end_step(std::int32_t status);

// Reports the negative status of a failed host operation and ends the step with it.
[[noreturn]] void end_step_on_host_status(std::int32_t status);

// Ends the step with kStatusAfterError once the error has been reported.
[[noreturn]] void end_step_after_error();

// Issues `message` of the catalog and ends the step with kStatusAfterError.
[[noreturn]] void end_step_on_message(std::int32_t message);

// Reports a failed call of the matrix extension (message kMatrixMessageBase + code of the
// catalog) and ends the step with kStatusAfterError.
[[noreturn]] void end_step_on_matrix_code(std::int32_t code);

// Hands the step's own final status to the host at the end of the procedure (0: success);
// returns what the host answers. The only call that comes back.
std::int32_t hand_over_step_status(std::int32_t status);
