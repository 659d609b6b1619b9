// The two halves of the sweep of one pivot of a packed symmetric matrix (Goodnight's sweep
// operator in the signed form that undoes itself), for the threaded sweep: the pivot's
// preparation on the step's thread and the rank-one update of a range of rows by a worker.
// A sweep of one pivot on the calling thread is the host's service (numeric_host.h).
#pragma once

// The preparation, prepare_pivot_sweep, is the one the host's sweep uses.
#include "qor/abi/pivot_sweep.h"

// The rank-one update of rows [first, end) other than k: A_jf -= row_j col_f, f <= j.
void update_swept_rows(double* a, int k, int first, int end, const double* row,
                       const double* col);
