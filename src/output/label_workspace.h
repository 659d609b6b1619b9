// Where the label workspace of a BY group lives in the group's work: which of its text buffers
// holds which text, and which entry of its label widths holds which width. The BY-group set-up
// allocates the buffers; the table writers fill and read them.
#pragma once

#include "state/label_slots.h"
