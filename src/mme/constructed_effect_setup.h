// The BY-group set-up's part for constructed effects: labels and per-column level tables of
// the designs with pieces, and the text area that labels each piece's levels in the tables.
#pragma once

struct StepOptions;
struct GroupWork;


// Runs after every design of the group is levelized, with the fixed design current. Nothing
// when the model has no constructed effects.
void set_up_constructed_effect_columns(const StepOptions& options, GroupWork& work);
