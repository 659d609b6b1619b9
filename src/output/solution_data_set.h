// The BLUP= data set: one row per fixed-effect parameter ("BLUE") and one per random-effect
// column ("BLUP") of the solved equations, labelled by effect, subject and group. Defined at
// the first call of the step; every BY group appends its rows.
#pragma once

struct FitContext;


// Writes the rows of the current BY group: 0, or kRowWriteFailed (output/output_data_set.h)
// when completing a row failed. 0 at once without the BLUP option or the BLUP= data set.
int write_solution_data_set(const FitContext& fit);
