// The statistics of one observation in the OUTPUT data set: from the quantities of the
// observation (predictions, residual and marginal variances, prediction variances) to the 16
// slots of the row, conditional (on the predicted random effects) and population-averaged.
// Pure: the writer computes the quantities and binds the slots to the data set's variables.
#pragma once

#include <array>
#include <cstdint>

#include "host/message_names.h"

// The statistics and their two variants. A statistic of kind k (1 Pred ... 8 Variance) and
// variant v (1 conditional, 0 population-averaged) lives in slot 2 (k - 1) + v.
enum class OutputStat : std::int32_t { pred = 1, stderr_ = 2, resid = 3, lcl = 4, ucl = 5, student = 6, pearson = 7, variance = 8 };
inline constexpr std::int32_t kOutputStatCount = 8;
inline constexpr std::int32_t kOutputSlotCount = 2 * kOutputStatCount;

constexpr std::int32_t output_slot(std::int32_t kind, std::int32_t variant) { return 2 * (kind - 1) + variant; }

// Default name and label message of each slot.
struct OutputSlotInfo {
  const char* name;
  std::int32_t label_message;
};
inline constexpr std::array<OutputSlotInfo, kOutputSlotCount> kOutputSlots{{
    {"PredPA", msg::kMarginalPredictedLabel},           // 0: x'b
    {"Pred", msg::kPredictedLabel},                     // 1: x'b + z'u
    {"StdErrPA", msg::kMarginalPredictionStdErrLabel},  // 2: sqrt(v_m)
    {"StdErr", msg::kPredictionStdErrLabel},            // 3: sqrt(v_c)
    {"ResidPA", msg::kMarginalResidualLabel},           // 4: y - x'b
    {"Resid", msg::kResidualLabel},                     // 5: y - x'b - z'u
    {"LCLPA", msg::kMarginalLowerLimitLabel},           // 6: lower limit of x'b
    {"LCL", msg::kLowerLimitLabel},                     // 7: lower limit of x'b + z'u
    {"UCLPA", msg::kMarginalUpperLimitLabel},           // 8: upper limit of x'b
    {"UCL", msg::kUpperLimitLabel},                     // 9: upper limit of x'b + z'u
    {"StudentPA", msg::kMarginalStudentizedLabel},      // 10: (y - x'b) / sqrt(V - v_m)
    {"Student", msg::kStudentizedLabel},                // 11: (y - x'b - z'u) / sqrt(r - v_c)
    {"PearsonPA", msg::kMarginalPearsonLabel},          // 12: (y - x'b) / sqrt(V)
    {"Pearson", msg::kPearsonLabel},                    // 13: (y - x'b - z'u) / sqrt(r)
    {"VariancePA", msg::kMarginalVarianceLabel},        // 14: V
    {"Variance", msg::kConditionalVarianceLabel},       // 15: r
}};
static_assert(kOutputSlots.size() == kOutputSlotCount);

// What one observation contributes; every double that was not computed is missing.
struct ObservationQuantities {
  bool usable = false;      // the random part of the observation can be used
  double response;          // y, missing when absent
  double fixed_part;        // x'b
  double random_part;       // z'u (0 when not usable)
  double residual_variance; // r: the diagonal of R at the observation, over its weight
  double marginal_variance; // V = z'Gz + r
  double conditional_pv;    // v_c = [x; z]' C- [x; z]
  double marginal_pv;       // v_m = [x; 0]' C- [x; 0]
  double conditional_rv;    // s_c = r - v_c
  double marginal_rv;       // s_m = V - v_m
};

// Confidence limits of an estimate with a variance: two-sided, level 1 - alpha, t with `df`
// degrees of freedom (z when not `t_statistic`).
struct LimitSettings {
  double alpha = 0.05;
  double df;
  bool t_statistic = true;
  double tolerance;  // SINGRES: a variance that is not positive gives no limits
};

struct SlotSettings {
  bool random_design = false;  // the model has random effects
  double singular;             // SINGULAR=: a residual's variance counts above it times the
                               // variance it is taken from (studentized residuals)
  bool limits_wanted = false;
  LimitSettings limits;
};

// Fills all 16 slots from the quantities by the rules of each statistic (missing where an
// input is missing); without random effects every statistic but Pred is copied into the
// other variant where that one is missing.
void fill_statistic_slots(const ObservationQuantities& q, const SlotSettings& settings, double* slots);
