// The numeric options' ranges and their check. A range is what the option's meaning allows;
// where the meaning sets no bound, the bound is what the value's use holds: a count or a
// limit stored in an int is at most 2^31 - 1, a value that meets the data (coefficients,
// knots) is at most 1.34E154 in size as the data are, and every other number is finite. Codes
// that the grammar writes for a keyword (METHOD=, TYPE=, ...) are no user values and have no
// row; nor has the band of TYPE=, whose slot also holds the grammar's code for "no band".
#include "parse/statements/option_ranges.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "host/message_names.h"
#include "host/step_codes.h"
#include "parse/effects/parse_services.h"
#include "parse/statement_names.h"
#include "parse/statements/statement_access.h"

namespace {

namespace sn = statement_names;

constexpr double kLargestInt = 2147483647.0;                 // a count or limit kept in an int
// Besides being a bound this is a marker: range_text compares a row's bounds with it exactly to
// pick its wording. A row without an upper bound must use this very constant, since another huge
// number would be printed to the user as if it were a real limit.
constexpr double kFinite = std::numeric_limits<double>::max();
constexpr double kDataSize = 1.3407807929942596e154;         // the data's own limit: its square is finite
constexpr double kMachineEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kWidestValue = 32767;                       // the widest formatted value a record holds
constexpr double kLargestDegree = 100;                       // a power of a higher degree holds no digit
constexpr double kMostKnots = 1000;                          // knots of one spline variable
constexpr double kLargestScale = 15;                         // MULTISCALE levels (2^15 knots)

constexpr std::uint8_t kOpen = kRangeLowOpen | kRangeHighOpen;
// The flag is tested before the bounds, so a row that allows a missing value keeps its ordinary
// bounds and need not stretch them to cover it.
constexpr std::uint8_t kMissing = kRangeMissingOk;

// ALPHA= of a statement: a probability strictly between 0 and 1.
constexpr OptionRange alpha(const char* record, const char* statement, int slot) {
  // Both ends are open, so 0.05 passes while 0 and 1 are refused, and the message reads "strictly
  // between 0 and 1". The list limit keeps its default of 0.
  return {record, statement, "ALPHA=", slot, 0, 1, kOpen};
}

// A row is used for every statement node whose keyword starts with its record text, and all
// matching rows apply, not just the first. Two rows for one slot therefore need kRangeValueOnly
// and kRangeListOnly to keep them apart, as the two for kSlotKnotNumber do. The record says where
// the value is stored and the statement what the message calls it: TRUNCATE= is looked up in the
// TOVARIN node but reported under CLASS. A list in a slot is read as doubles, so a slot whose list
// holds names or ints must not get a row.
constexpr OptionRange kRanges[] = {
    // ---- the procedure statement
    {"TOVARIN", "TOVARIN", "NOCLPRINT=", sn::proc::kSlotNoclprint, 0, kLargestInt, 0},  // 0: NOCLPRINT alone
    {"TOVARIN", "TOVARIN", "MAXCLPRINT=", sn::proc::kSlotMaxclprint, 0, kLargestInt, 0},
    {"TOVARIN", "TOVARIN", "NAMELEN=", sn::proc::kSlotNamelen, 20, 200, 0},
    {"TOVARIN", "TOVARIN", "SINGULAR=", sn::proc::kSlotSingular, 0, 1, 0},
    {"TOVARIN", "TOVARIN", "SINGCHOL=", sn::proc::kSlotSingchol, 0, 1, 0},
    {"TOVARIN", "TOVARIN", "SINGRES=", sn::proc::kSlotSingres, 0, 1, 0},
    {"TOVARIN", "TOVARIN", "METHOD=EMREML(MAXITER=)", sn::proc::kSlotEmMaxiter, 0, kLargestInt, 0},
    {"TOVARIN", "TOVARIN", "METHOD=EMREML(FCONV=)", sn::proc::kSlotEmFconv, 0, kFinite, 0},
    {"TOVARIN", "TOVARIN", "METHOD=EMREML(XCONV=)", sn::proc::kSlotEmXconv, 0, kFinite, 0},
    {"TOVARIN", "TOVARIN", "METHOD=EMREML(ABSFCONV=)", sn::proc::kSlotEmAbsfconv, 0, kFinite, 0},
    {"TOVARIN", "TOVARIN", "METHOD=EMREML(ABSXCONV=)", sn::proc::kSlotEmAbsxconv, 0, kFinite, 0},
    {"TOVARIN", "TOVARIN", "BLUP(MAXITER=)", sn::proc::kSlotBlupMaxiter, 0, kLargestInt, 0},
    {"TOVARIN", "TOVARIN", "BLUP(ITPRINT=)", sn::proc::kSlotBlupItprint, 0, kLargestInt, 0},
    // The iterative solves compare a relative residual with it: below the machine precision
    // none can reach it, and the solve would run to its iteration limit.
    {"TOVARIN", "TOVARIN", "BLUP(TOL=)", sn::proc::kSlotBlupTol, kMachineEpsilon, kFinite, 0},
    // ---- CLASS (kept in the procedure statement's record)
    {"TOVARIN", "CLASS", "TRUNCATE=", sn::proc::kSlotTruncate, -1, kWidestValue, 0},
    // ---- MODEL
    alpha("MODEL", "MODEL", sn::model::kSlotAlpha),
    {"MODEL", "MODEL", "ZETA=", sn::model::kSlotZeta, 0, 1, 0},
    {"MODEL", "MODEL", "DDF=", sn::model::kSlotDdf, 0, kFinite, kMissing},
    // ---- RANDOM
    alpha("RANDOM", "RANDOM", sn::random::kSlotAlpha),
    // ---- TEST
    {"TEST", "TEST", "HTYPE=", sn::test::kSlotHtype, 3, 3, 0},
    {"TEST", "TEST", "DF=", sn::test::kSlotDf, 0, kFinite, 0},
    // ---- LSMEANS
    alpha("LSMEAN", "LSMEANS", sn::lsmeans::kSlotAlpha),
    {"LSMEAN", "LSMEANS", "SINGULAR=", sn::lsmeans::kSlotSingular, 0, 1, 0},
    {"LSMEAN", "LSMEANS", "DF=", sn::lsmeans::kSlotDf, 0, kFinite, 0},
    // ---- ESTIMATE
    {"ESTIMATE", "ESTIMATE", "a coefficient", sn::estimate::kSlotFixedValues, -kDataSize, kDataSize, 0},
    {"ESTIMATE", "ESTIMATE", "a coefficient", sn::estimate::kSlotRandomValues, -kDataSize, kDataSize, 0},
    {"ESTIMATE", "ESTIMATE", "a row's DIVISOR=", sn::estimate::kSlotRowDivisors, -kFinite, kFinite, 0},
    {"ESTIMATE", "ESTIMATE", "DIVISOR=", sn::estimate::kSlotDivisorOption, -kFinite, kFinite, kMissing},
    {"ESTIMATE", "ESTIMATE", "SUBJECT", sn::estimate::kSlotSubjectValues, -kDataSize, kDataSize, 0},
    {"ESTIMATE", "ESTIMATE", "GROUP", sn::estimate::kSlotGroupValues, -kDataSize, kDataSize, 0},
    {"ESTIMATE", "ESTIMATE", "SINGULAR=", sn::estimate::kSlotSingular, 0, 1, 0},
    {"ESTIMATE", "ESTIMATE", "DF=", sn::estimate::kSlotDf, 0, kFinite, 0},
    alpha("ESTIMATE", "ESTIMATE", sn::estimate::kSlotAlpha),
    // ---- CONTRAST
    {"CONTRAST", "CONTRAST", "a coefficient", sn::estimate::kSlotFixedValues, -kDataSize, kDataSize, 0},
    {"CONTRAST", "CONTRAST", "a coefficient", sn::estimate::kSlotRandomValues, -kDataSize, kDataSize, 0},
    {"CONTRAST", "CONTRAST", "SUBJECT", sn::estimate::kSlotSubjectValues, -kDataSize, kDataSize, 0},
    {"CONTRAST", "CONTRAST", "GROUP", sn::estimate::kSlotGroupValues, -kDataSize, kDataSize, 0},
    {"CONTRAST", "CONTRAST", "SINGULAR=", sn::estimate::kSlotSingular, 0, 1, 0},
    {"CONTRAST", "CONTRAST", "DF=", sn::estimate::kSlotDf, 0, kFinite, 0},
    // ---- PARMS
    {"PARMS", "PARMS", "a covariance parameter value", sn::parms::kSlotValues, -kFinite, kFinite, 0},
    {"PARMS", "PARMS", "HOLD=", sn::parms::kSlotHold, 1, kLargestInt, 0},
    {"PARMS", "PARMS", "LOWERB=", sn::parms::kSlotLowerb, -kFinite, kFinite, kMissing},
    {"PARMS", "PARMS", "UPPERB=", sn::parms::kSlotUpperb, -kFinite, kFinite, kMissing},
    {"PARMS", "PARMS", "PNUMDER=", sn::parms::kSlotPnumder, -kFinite, kFinite, 0},
    // ---- OUTPUT
    alpha("OUTPUT", "OUTPUT", sn::output::kSlotAlpha),
    // ---- NLOPTIONS (the optimizer reads the node; the limits it keeps in ints are counts)
    {"NLOPTIONS", "NLOPTIONS", "ABSCONV=", sn::nloptions::kSlotAbsconv, -kFinite, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "ABSFCONV=", sn::nloptions::kSlotAbsfconv, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "ABSGCONV=", sn::nloptions::kSlotAbsgconv, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "ABSXCONV=", sn::nloptions::kSlotAbsxconv, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "ASINGULAR=", sn::nloptions::kSlotAsingular, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "DAMPSTEP=", sn::nloptions::kSlotDampstep, 0, kFinite, kRangeLowOpen},
    {"NLOPTIONS", "NLOPTIONS", "FCONV2=", sn::nloptions::kSlotFconv2, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "FCONV=", sn::nloptions::kSlotFconv, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "FSIZE=", sn::nloptions::kSlotFsize, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "GCONV2=", sn::nloptions::kSlotGconv2, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "GCONV=", sn::nloptions::kSlotGconv, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "HESCAL=", sn::nloptions::kSlotHescal, 0, 3, 0},
    {"NLOPTIONS", "NLOPTIONS", "INFSTEP=", sn::nloptions::kSlotInfstep, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "INHESSIAN=", sn::nloptions::kSlotInhessian, 0, kFinite, kRangeLowOpen},
    {"NLOPTIONS", "NLOPTIONS", "INSTEP=", sn::nloptions::kSlotInstep, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "LCDEACT=", sn::nloptions::kSlotLcdeact, -kFinite, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "LCEPSILON=", sn::nloptions::kSlotLcepsilon, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "LCSINGULAR=", sn::nloptions::kSlotLcsingular, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "LSPRECISION=", sn::nloptions::kSlotLsprecision, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "MAXFUNC=", sn::nloptions::kSlotMaxfunc, 0, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "MAXITER=", sn::nloptions::kSlotMaxiter, 0, kLargestInt, kMissing},
    {"NLOPTIONS", "NLOPTIONS", "MAXITER= (second value)", sn::nloptions::kSlotMaxiterSecond, 0, kLargestInt, kMissing},
    {"NLOPTIONS", "NLOPTIONS", "MAXSTEP=", sn::nloptions::kSlotMaxstep, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "MAXSTEP= (second value)", sn::nloptions::kSlotMaxstepSecond, 0, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "MAXTIME=", sn::nloptions::kSlotMaxtime, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "MINITER=", sn::nloptions::kSlotMiniter, 0, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "MSINGULAR=", sn::nloptions::kSlotMsingular, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "RANDOM=", sn::nloptions::kSlotRandom, 1, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "RESTART=", sn::nloptions::kSlotRestart, 1, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "SINGULAR=", sn::nloptions::kSlotSingular, 0, 1, 0},
    {"NLOPTIONS", "NLOPTIONS", "LINESEARCH=", sn::nloptions::kSlotLinesearch, 1, 8, 0},
    {"NLOPTIONS", "NLOPTIONS", "VERSION=", sn::nloptions::kSlotVersion, 1, 3, 0},
    {"NLOPTIONS", "NLOPTIONS", "VSINGULAR=", sn::nloptions::kSlotVsingular, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "XCONV=", sn::nloptions::kSlotXconv, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "XSIZE=", sn::nloptions::kSlotXsize, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "COVFUZZ=", sn::nloptions::kSlotCovfuzz, 0, kFinite, 0},
    {"NLOPTIONS", "NLOPTIONS", "ABSFCONV= (its count)", sn::nloptions::kSlotAbsfconvRepeats, 1, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "ABSGCONV= (its count)", sn::nloptions::kSlotAbsgconvRepeats, 1, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "ABSXCONV= (its count)", sn::nloptions::kSlotAbsxconvRepeats, 1, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "FCONV2= (its count)", sn::nloptions::kSlotFconv2Repeats, 1, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "FCONV= (its count)", sn::nloptions::kSlotFconvRepeats, 1, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "GCONV2= (its count)", sn::nloptions::kSlotGconv2Repeats, 1, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "GCONV= (its count)", sn::nloptions::kSlotGconvRepeats, 1, kLargestInt, 0},
    {"NLOPTIONS", "NLOPTIONS", "XCONV= (its count)", sn::nloptions::kSlotXconvRepeats, 1, kLargestInt, 0},
    // ---- EFFECT
    {"EFFECT", "EFFECT", "DEGREE=", sn::effect::kSlotDegree, 0, kLargestDegree, 0},
    {"EFFECT", "EFFECT", "KNOTMIN=", sn::effect::kSlotKnotMin, -kDataSize, kDataSize, 0},
    {"EFFECT", "EFFECT", "KNOTMAX=", sn::effect::kSlotKnotMax, -kDataSize, kDataSize, 0},
    {"EFFECT", "EFFECT", "KNOTMETHOD=EQUAL(n) or PERCENTILES(n)", sn::effect::kSlotKnotNumber, 0, kMostKnots,
     kRangeValueOnly},
    {"EFFECT", "EFFECT", "KNOTMETHOD=PERCENTILELIST", sn::effect::kSlotKnotNumber, 0, 100, kRangeListOnly,
     static_cast<std::int32_t>(kMostKnots)},
    {"EFFECT", "EFFECT", "KNOTMETHOD=LIST, RANGEFRACTIONS or LISTWITHBOUNDARY", sn::effect::kSlotKnotList, -kDataSize, kDataSize, 0,
     static_cast<std::int32_t>(kMostKnots)},
    {"EFFECT", "EFFECT", "STARTLEVEL=", sn::effect::kSlotStartScale, 0, kLargestScale, 0},
    {"EFFECT", "EFFECT", "ENDSCALE=", sn::effect::kSlotEndScale, 0, kLargestScale, 0},
    {"EFFECT", "EFFECT", "DEGREE=", sn::effect::kSlotPolyDegree, 1, kLargestDegree, 0},
    {"EFFECT", "EFFECT", "MDEGREE=", sn::effect::kSlotMaxExponent, 1, kLargestDegree, 0},
    {"EFFECT", "EFFECT", "NLAG=", sn::effect::kSlotNlag, 1, kLargestInt, 0},
};

// A bound as a user writes it: up to 15 digits, an exponent without "+" or leading zeros.
std::string bound_text(double v) {
  // The longest text "%.15G" gives here is a sign, 15 digits, a point and an exponent such as
  // E+308, well under 40 characters, so nothing is cut off.
  char buffer[40];
  // "%G" turns to an exponent only below 1E-4 or when the 15 digits cannot hold the whole part, so
  // 2147483647 and 0.05 are printed plainly.
  std::snprintf(buffer, sizeof buffer, "%.15G", v);
  std::string text = buffer;
  const std::size_t e = text.find('E');
  // Plain numbers are finished here, and so is an infinite value, whose text INF has no E in it.
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  // The sign is noted before it is erased, because the zeros to strip stand behind it. 1E-05
  // leaves "05" here, then "5", and becomes 1E-5; the data limit goes from 1.34078079299426E+154
  // to 1.34078079299426E154.
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  // With an exponent of zeros only, find_first_not_of returns npos; the minimum then erases all
  // but the last digit, so that a number still follows the E.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e) + "E" + (negative ? "-" : "") + exponent;
}

// The value as given: "." for a missing value.
std::string value_text(double v) {
  // A missing value gets here when its row lacks kRangeMissingOk, for instance ALPHA=. in the
  // MODEL statement. The user then sees the point and not the number or NaN that stands for it
  // inside.
  if (is_missing_number(v) || std::isnan(v)) return ".";
  return bound_text(v);
}

// What the message says the value must be.
std::string range_text(const OptionRange& r) {
  std::string text;
  const bool low_open = (r.flags & kRangeLowOpen) != 0, high_open = (r.flags & kRangeHighOpen) != 0;
  // This test has to come first. A row from -kFinite to kFinite also meets the test for an
  // unbounded upper end below, which would tell the user "at least" followed by the most negative
  // double.
  if (r.low == -kFinite && r.high == kFinite) {
    text = "a finite number";
  } else if (r.low == r.high) {
    // A row that allows one value names just that value: HTYPE= has 3 for both bounds, and the
    // text is "3".
    text = bound_text(r.low);
  } else if (r.high == kFinite) {
    // No upper bound is shown, only that the value must be finite: DAMPSTEP= gives "finite and
    // greater than 0" and FCONV= gives "finite and at least 0".
    text = (low_open ? "finite and greater than " : "finite and at least ") + bound_text(r.low);
  } else if (low_open && high_open) {
    text = "strictly between " + bound_text(r.low) + " and " + bound_text(r.high);
  } else {
    // This wording reads as including both bounds. The table has no row with a real upper bound
    // and just one open side; such a row would need a branch of its own, or the message would name
    // a bound that the check refuses.
    text = "between " + bound_text(r.low) + " and " + bound_text(r.high);
  }
  // Added to whichever text was chosen, so DDF= of MODEL reads "finite and at least 0, or a
  // missing value".
  if ((r.flags & kRangeMissingOk) != 0) text += ", or a missing value";
  return text;
}

// Compares only as many characters as the record text has, so "LSMEAN" matches a node whose
// keyword is LSMEANS. Case counts. A new record text must not be the start of another statement's
// keyword, or its slot numbers would be applied to that statement's slots.
bool applies_to(const OptionRange& r, const qor::abi::StatementNode* n) {
  std::size_t length = 0;
  while (r.record[length] != '\0') ++length;
  for (std::size_t i = 0; i < length; ++i)
    if (n->keyword[i] != r.record[i]) return false;
  return true;
}

// Reports the value and ends the step. Callers go on as if the value were good once this call is
// behind them, so it must not return; that rests on end_parse_step not returning. The message has
// to be issued before that call.
[[noreturn]] void refuse_value(const OptionRange& r, double v) {
  const std::string value = value_text(v), range = range_text(r);
  issue_texts_message(kCatalog, msg::kOptionOutOfRange, {value, r.option, r.statement, range});
  end_parse_step(kStatusParseFailed);
}

}  // namespace

// The span views the static table itself, so it stays valid for the whole run and nobody has to
// free it.
std::span<const OptionRange> option_ranges() { return kRanges; }

// Decides in three steps: missing, then infinite, then the bounds. check_option_ranges uses it for
// single values and for the members of a list alike, so both follow the same rules.
bool value_in_range(const OptionRange& r, double v) {
  // Missing values are settled by the flag alone and never reach the comparisons. A NaN compares
  // false with every bound, so without this line a row with kRangeMissingOk would refuse it.
  if (is_missing_number(v) || std::isnan(v)) return (r.flags & kRangeMissingOk) != 0;
  if (!std::isfinite(v)) return false;
  // An open bound excludes the bound itself: 0 fails for DAMPSTEP=, whose row has kRangeLowOpen,
  // and passes for HESCAL=, whose row runs from 0 to 3 with no flags.
  const bool above_low = (r.flags & kRangeLowOpen) != 0 ? v > r.low : v >= r.low;
  const bool below_high = (r.flags & kRangeHighOpen) != 0 ? v < r.high : v <= r.high;
  return above_low && below_high;
}

// Goes through the nodes in list order and, within each, through the rows in table order. With
// several bad values the one reported is thus the first in that order, not necessarily the first
// the user wrote in the statement. A repeated statement is checked each time it occurs, and a null
// head passes.
void check_option_ranges(const qor::abi::StatementNode* head) {
  for (const qor::abi::StatementNode* n = head; n != nullptr; n = n->next) {
    for (const OptionRange& r : kRanges) {
      // The slot number is meaningful only for the row's own kind of node, so the keyword is
      // compared before the slot is touched. An option that was not given is passed over and keeps
      // its default.
      if (!applies_to(r, n) || !slot_given(n, r.slot)) continue;
      const qor::abi::OptionSlot& s = n->options[r.slot];
      // A slot holds either a list, with items and count set, or a single number in value. The
      // items pointer tells which.
      const bool list = s.items != nullptr;
      // Keeps rows that share a slot apart. A single knot number of 500 is held to 0 to 1000 by
      // the first KNOTMETHOD= row and skipped by the PERCENTILELIST row, whose upper bound of 100
      // would refuse it. A percentile list is treated the other way round.
      if (list ? (r.flags & kRangeValueOnly) != 0 : (r.flags & kRangeListOnly) != 0) continue;
      if (!list) {
        if (!value_in_range(r, s.value)) refuse_value(r, s.value);
        continue;
      }
      // The length is tested before the members, so a knot list of 1001 values is reported as too
      // long even if one of them is also out of range. A limit of 0 turns this test off.
      if (r.max_values > 0 && s.count > r.max_values) {
        const std::string count = std::to_string(s.count), most = std::to_string(r.max_values);
        issue_texts_message(kCatalog, msg::kOptionListTooLong, {r.option, r.statement, count, most});
        end_parse_step(kStatusParseFailed);
      }
      // The items pointer is untyped, and the row's presence in the table is what vouches for
      // doubles behind it. An empty list passes, as the loop then has nothing to test.
      const double* values = static_cast<const double*>(s.items);
      for (std::int32_t i = 0; i < s.count; ++i)
        if (!value_in_range(r, values[i])) refuse_value(r, values[i]);
    }
  }
}
