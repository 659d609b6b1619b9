// The d + 1 non-zero B-spline basis values at x by de Boor's recursion (de Boor, A
// Practical Guide to Splines, BSPLVB), with the knot interval found by a forward search
// from the caller's interval state. Allocation-free.
#pragma once

// x: abscissa; d: degree; knot_count: K; state: start index of the interval search, left
// at the interval found (the values belong to basis functions state - d .. state);
// knots: K knots ascending; out: d + 1 values; right, left: d doubles of work each.
// Returns 0 inside the range, 1 when x lay beyond it (evaluated at the limit knot), -1
// when it lay below knot d - 1 (evaluated there).
int bspline_basis(double x, int d, int knot_count, int* state, const double* knots, double* out,
                  double* right, double* left);
