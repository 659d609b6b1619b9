// The run settings of one problem: what the NLOPTIONS statement gave (OptionChoices) and the
// concrete values a run uses once the technique is known (RunSettings, with the technique's
// defaults filled in). Read once per run by the techniques and the run monitor.
#pragma once

#include <cstdint>
#include <limits>

#include "qor/abi/optimizer_bridge.h"

inline constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();

// One convergence test: its threshold and how many successive iterations must satisfy it.
struct ConvergenceTest {
  double threshold = kUnset;  // NaN: the technique's default
  int repeats = 1;
};

// Which of its tables the library writes when the module hands it a table manager:
// NOPRINT none; PSUMMARY the results and the convergence status; PSHORT adds the iteration
// history; the default (and PHISTORY) adds the parameters at the start and at the end;
// PALL and PLONG also show the parameters in the iteration history.
enum class PrintLevel { None, Summary, Short, Standard, All };

// Options as given; NaN (or 0 for the codes) means "not given".
struct OptionChoices {
  double absconv = kUnset;
  ConvergenceTest absfconv, absgconv, absxconv, fconv, fconv2, gconv, gconv2, xconv;
  double fsize = kUnset, xsize = kUnset;
  double maxiter = kUnset, maxfunc = kUnset, maxtime = kUnset, miniter = kUnset;
  int update = 0;       // UPDATE= code (UpdateCode); 0: not given
  int linesearch = 0;   // LINESEARCH= 1..8
  double instep = kUnset, maxstep = kUnset;
  bool dampstep = false;
  double dampstep_factor = kUnset;
  bool inhessian = false;
  double inhessian_value = kUnset;  // NaN with inhessian: the Hessian at the starting point
  double restart = kUnset;
  PrintLevel print = PrintLevel::Standard;
  bool history_parameters = false;  // PHISTPARMS (or PALL/PLONG): parameters in the iteration history
  bool print_given = false;         // some printing option was given
};

enum class UpdateFormula { Bfgs, Dfp, PowellBeale, FletcherReeves, PolakRibiere, ConjugateDescent };

enum class LineSearchKind {
  Halving,        // LINESEARCH=1: Armijo backtracking by halving
  Interpolating,  // LINESEARCH=2: Armijo backtracking with quadratic/cubic interpolation
  Wolfe,          // LINESEARCH=3..8: bracketing and zoom for the strong Wolfe conditions
};

// Concrete settings of a run.
struct RunSettings {
  int technique = kTechniqueQuasiNewton;
  double absconv;
  ConvergenceTest absfconv, absgconv, absxconv, fconv, fconv2, gconv, gconv2, xconv;
  double fsize, xsize;
  double objective_scale;  // the problem's objective scale (0: none); see scale_of
  long maxiter, maxfunc;
  double maxtime;  // seconds; infinity when not given
  long miniter;
  UpdateFormula update;
  LineSearchKind line_search;
  double line_search_precision;  // sigma of the curvature condition of the Wolfe search
  double instep;                 // NaN: no limit on the first trial step
  double maxstep;                // infinity: no limit on a step's length
  bool dampstep;
  double dampstep_factor;
  bool inhessian;
  double inhessian_value;
  long restart;                  // 0: never
  double finite_difference_step; // relative forward-difference step
};

// Fills the technique's defaults into what was given. `lsprecision` is the problem's field
// (non-finite: the default); `fd_step` the problem's finite-difference step (0: the default).
// `objective_scale` is the problem's (0: none).
RunSettings resolve_settings(const OptionChoices& given, int technique, int free_count,
                             double lsprecision, double fd_step, double objective_scale = 0);

// The scale the relative criteria divide by at an objective value f: FSIZE when NLOPTIONS gave
// it (max(abs f, FSIZE)), else the problem's objective scale when it has one, else abs f.
double objective_scale_at(const RunSettings& settings, double f);

// True when UPDATE= code `update` (0: not given) can go with `technique`.
bool update_fits_technique(int update, int technique);
