// Where the label workspace of a BY group lives in the procedure state: which of the state's
// text buffers holds which text, and which entry of its label widths holds which width. The
// BY-group set-up allocates the buffers; the table writers fill and read them.
#pragma once

#include "state/label_slots.h"
#include "state/proc_state.h"

inline char* label_text(ProcState* state, LabelText which) { return state->work.text_buffers[which]; }
