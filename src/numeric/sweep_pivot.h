// The two halves of the sweep of one pivot of a packed symmetric matrix (Goodnight's sweep
// operator in the signed form that undoes itself), for the threaded sweep: the pivot's
// preparation on the step's thread and the rank-one update of a range of rows by a worker.
// A sweep of one pivot on the calling thread is the host's service (numeric_host.h).
#pragma once

// Steps before the rank-one update: A_kk = 1/b, status[k] toggled, row k and column k
// scaled, col[] filled with the signed pivot column (col[k] = 0) and, when row is not
// null, row[] with the scaled pivot row. Returns false when the pivot is refused.
bool prepare_pivot_sweep(double* a, int k, int n, char* status, double tol, double* col,
                         double* row);

// The rank-one update of rows [first, end) other than k: A_jf -= row_j col_f, f <= j.
void update_swept_rows(double* a, int k, int first, int end, const double* row,
                       const double* col);
