// Safeguarded line searches along a descent direction d from the current iterate, inside the
// box: trial steps never pass the first bound a free parameter meets (a parameter whose bound
// lies a negligible share of the step away is put on it first), and a failed evaluation
// counts as an infinitely bad point, so the search shortens the step.
#pragma once

#include "techniques.h"

struct LineSearchResult {
  bool accepted = false;
  double alpha = 0;
  Vector x;
  double f = 0;
  Vector g;  // gradient at x, or empty (see search_line)
};

// Searches along d (g'd < 0) starting with the trial step `first_alpha` (capped by the box
// and MAXSTEP). With `need_gradient` the result carries the gradient at the accepted point
// (evaluated there when the search itself did not); otherwise it may be empty.
LineSearchResult search_line(RunContext& run, const Vector& d, double first_alpha, bool need_gradient = true);
