// The module's sweep of one pivot of a packed symmetric matrix (Goodnight's sweep
// operator in the signed form that undoes itself), on the calling thread. Used when the
// host's sweep service is not installed, and by the threaded sweep's preparation.
#pragma once

// Sweeps pivot k of the packed matrix a (order n) in place. Refused (nothing changes)
// when A_kk <= tol for tol >= 0, or |A_kk| <= -tol for tol < 0, or k outside [0, n).
// status[k] toggles between '0' and '1'; work holds n doubles. Sweeping a swept pivot
// again undoes its sweep.
void sweep_pivot_in_place(double* a, int k, int n, char* status, double* work, double tol);

// Steps before the rank-one update: A_kk = 1/b, status[k] toggled, row k and column k
// scaled, col[] filled with the signed pivot column (col[k] = 0) and, when row is not
// null, row[] with the scaled pivot row. Returns false when the pivot is refused.
bool prepare_pivot_sweep(double* a, int k, int n, char* status, double tol, double* col,
                         double* row);

// The rank-one update of rows [first, end) other than k: A_jf -= row_j col_f, f <= j.
void update_swept_rows(double* a, int k, int first, int end, const double* row,
                       const double* col);
