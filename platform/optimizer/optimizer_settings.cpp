// Technique defaults of the convergence criteria and limits, and their merge with the options
// the NLOPTIONS statement gave. The table below is the one documented in README.md.
#include "optimizer_settings.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "qor/abi/optimizer_bridge.h"

namespace {

// The spacing between 1.0 and the next larger double; it is the default FCONV threshold of most
// techniques in the table.
constexpr double kMachineEpsilon = 2.220446049250313e-16;
// Stands for no limit where MAXTIME or MAXSTEP is not given.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Holds just the defaults that differ by technique. Those shared by all, or derived from other
// arguments, are set in resolve_settings.
struct TechniqueDefaults {
  int technique;
  long maxiter;
  long maxfunc;
  double gconv;
  double fconv;
  double fconv2;
  double xconv;
  LineSearchKind line_search;
  double line_search_precision;
};

// One row per technique; techniques without a line search carry Interpolating, unused.
constexpr std::array<TechniqueDefaults, 9> kDefaults{{
    {kTechniqueNone, 0, 1, 1e-8, kMachineEpsilon, 0, 0, LineSearchKind::Interpolating, 0.4},
    {kTechniqueTrustRegion, 50, 500, 1e-8, kMachineEpsilon, 0, 0, LineSearchKind::Interpolating, 0.4},
    {kTechniqueNewtonRaphson, 50, 500, 1e-8, kMachineEpsilon, 0, 0, LineSearchKind::Interpolating, 0.9},
    {kTechniqueNewtonRidge, 50, 500, 1e-8, kMachineEpsilon, 0, 0, LineSearchKind::Interpolating, 0.4},
    {kTechniqueDoubleDogleg, 200, 500, 1e-8, kMachineEpsilon, 0, 0, LineSearchKind::Interpolating, 0.4},
    {kTechniqueQuasiNewton, 200, 500, 1e-8, kMachineEpsilon, 0, 0, LineSearchKind::Wolfe, 0.4},
    {kTechniqueConjugateGradient, 400, 1000, 1e-8, kMachineEpsilon, 0, 0, LineSearchKind::Wolfe, 0.1},
    {kTechniqueNelderMead, 1000, 3000, 0, 1e-12, 1e-6, 1e-8, LineSearchKind::Interpolating, 0.4},
    {kTechniqueNotRun, 0, 0, 0, 0, 0, 0, LineSearchKind::Interpolating, 0.4},
}};

// An unknown technique gets the row at index 5, which is quasi-Newton. The index is positional, so
// inserting or moving rows above it changes this fallback.
const TechniqueDefaults& defaults_of(int technique) {
  for (const auto& row : kDefaults)
    if (row.technique == technique) return row;
  return kDefaults[5];
}

// NaN marks a threshold that was not given, so an explicit 0 is kept. The two parts merge
// separately: a missing threshold with 3 repeats and a fallback of 1e-8 gives 1e-8 with 3 repeats.
ConvergenceTest merge_test(const ConvergenceTest& given, double fallback) {
  ConvergenceTest test = given;
  if (std::isnan(test.threshold)) test.threshold = fallback;
  if (test.repeats < 1) test.repeats = 1;
  return test;
}

double or_default(double given, double fallback) { return std::isnan(given) ? fallback : given; }

// A count option as an integer, kept within what a long holds.
long count_or_default(double given, long fallback) {
  // NaN has to leave before the clamp, which would pass it on to an undefined conversion. This is
  // also where a missing MAXITER, which the reader accepts, turns into the technique's limit.
  if (std::isnan(given)) return fallback;
  return static_cast<long>(std::clamp(given, 0.0, 1e15));
}

// The dual and plain codes of BFGS and DFP give the same formula. A recognized code wins whatever
// the technique is; the match between the two is judged separately by update_fits_technique.
UpdateFormula formula_of(int update, int technique) {
  switch (update) {
    case kUpdateDualDfp: case kUpdateDfp: return UpdateFormula::Dfp;
    case kUpdatePowellBeale: return UpdateFormula::PowellBeale;
    case kUpdateFletcherReeves: return UpdateFormula::FletcherReeves;
    case kUpdatePolakRibiere: return UpdateFormula::PolakRibiere;
    case kUpdateConjugateDescent: return UpdateFormula::ConjugateDescent;
    case kUpdateDualBfgs: case kUpdateBfgs: return UpdateFormula::Bfgs;
    default:
      return technique == kTechniqueConjugateGradient ? UpdateFormula::PowellBeale : UpdateFormula::Bfgs;
  }
}

}  // namespace

// Zero means that no update was chosen. Conjugate gradient accepts whatever is not one of the four
// quasi-Newton codes, so a new quasi-Newton code must be added to this list too.
bool update_fits_technique(int update, int technique) {
  if (update == 0) return true;
  const bool quasi_newton_formula =
      update == kUpdateDualBfgs || update == kUpdateDualDfp || update == kUpdateBfgs || update == kUpdateDfp;
  if (technique == kTechniqueQuasiNewton || technique == kTechniqueDoubleDogleg) return quasi_newton_formula;
  if (technique == kTechniqueConjugateGradient) return !quasi_newton_formula;
  return true;  // techniques without an update accept the option and ignore it
}

// A given option comes first, then the technique's row or a common default. The line-search
// precision arrives as its own argument because the reader keeps it in the problem, not in the
// choices.
RunSettings resolve_settings(const OptionChoices& given, int technique, int free_count,
                             double lsprecision, double fd_step, double objective_scale) {
  const TechniqueDefaults& d = defaults_of(technique);
  RunSettings s;
  s.technique = technique;
  s.absconv = or_default(given.absconv, -1.3407807929942596e154);
  s.absfconv = merge_test(given.absfconv, 0.0);
  // Zero means no scale, and objective_scale_at relies on that. NaN, infinite and negative scales
  // end up as zero.
  s.objective_scale = std::isfinite(objective_scale) && objective_scale > 0 ? objective_scale : 0.0;
  // The largest gradient element is in the parameters' units: with an objective scale the
  // problem says those units mean nothing, and the test is off unless NLOPTIONS gives it.
  const bool unit_free = s.objective_scale > 0;
  // Quasi-Newton gets 1e-5 without an objective scale and 0 with one; a threshold from NLOPTIONS
  // replaces either.
  s.absgconv = merge_test(given.absgconv, technique == kTechniqueNelderMead || unit_free ? 0.0 : 1e-5);
  s.absxconv = merge_test(given.absxconv, 0.0);
  s.fconv = merge_test(given.fconv, d.fconv);
  s.fconv2 = merge_test(given.fconv2, d.fconv2);
  s.gconv = merge_test(given.gconv, d.gconv);
  s.gconv2 = merge_test(given.gconv2, 0.0);
  s.xconv = merge_test(given.xconv, d.xconv);
  // Absence is kept distinct from 0 because objective_scale_at treats a given FSIZE=0 differently
  // from none.
  s.fsize = or_default(given.fsize, kUnset);
  s.xsize = or_default(given.xsize, 0.0);
  s.maxiter = count_or_default(given.maxiter, d.maxiter);
  s.maxfunc = count_or_default(given.maxfunc, d.maxfunc);
  s.maxtime = or_default(given.maxtime, kInfinity);
  s.miniter = count_or_default(given.miniter, 0);
  s.update = formula_of(given.update, technique);
  // Codes 3 and above all select the Wolfe search, and 0 leaves the choice to the technique.
  if (given.linesearch == 1) s.line_search = LineSearchKind::Halving;
  else if (given.linesearch == 2) s.line_search = LineSearchKind::Interpolating;
  else if (given.linesearch >= 3) s.line_search = LineSearchKind::Wolfe;
  else s.line_search = d.line_search;
  // Only values strictly between 0 and 1 are used. The reader accepts 1.5, but here it gives way
  // to the technique's value, such as 0.9 for Newton-Raphson.
  s.line_search_precision = std::isfinite(lsprecision) && lsprecision > 0 && lsprecision < 1
                                ? lsprecision : d.line_search_precision;
  // An INSTEP or MAXSTEP of 0 counts as not given, as does NaN, because neither is greater than 0.
  s.instep = given.instep > 0 ? given.instep : kUnset;
  s.maxstep = given.maxstep > 0 ? given.maxstep : kInfinity;
  s.dampstep = given.dampstep;
  s.dampstep_factor = given.dampstep_factor > 0 ? given.dampstep_factor : 2.0;
  s.inhessian = given.inhessian;
  s.inhessian_value = given.inhessian_value;
  // With 12 free parameters, conjugate gradient gets 12 by default; the other techniques get 0.
  s.restart = count_or_default(given.restart, technique == kTechniqueConjugateGradient ? free_count : 0);
  s.finite_difference_step = fd_step > 0 && std::isfinite(fd_step) ? fd_step : 1.4901161193847656e-08;
  return s;
}

// A given FSIZE takes precedence over the objective scale and acts as a floor: f = -3 with
// FSIZE=10 gives 10. Without FSIZE, a positive scale replaces the magnitude of f altogether. With
// neither, the result is 3 for that f, and 0 when f is 0, so a caller that divides by it must
// allow for zero.
double objective_scale_at(const RunSettings& settings, double f) {
  if (!std::isnan(settings.fsize)) return std::max(std::fabs(f), settings.fsize);
  if (settings.objective_scale > 0) return settings.objective_scale;
  return std::fabs(f);
}
