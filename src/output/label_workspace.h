// Where the label workspace of a BY group lives in the procedure state: which of the state's
// text buffers holds which text, and which entry of its label widths holds which width. The
// BY-group set-up allocates the buffers; the table writers fill and read them.
#pragma once

#include "state/proc_state.h"

// Index into ProcState::text_buffers. The label buffer and the SUBJECT and GROUP label
// buffers are text_capacity characters long.
enum LabelText : int {
  kLabelText = 0,         // labels and character cells of the result tables
  kClassValueText = 1,    // one slot per CLASS variable, then the constructed-effect texts
  kSubjectLabelText = 2,  // present when a SUBJECT= design exists
  kGroupLabelText = 3,    // present when a GROUP= design exists
  kSecondLabelText = 4,
  kConvergenceText = 5,   // the fit's convergence text (convergence_text_length characters)
};

// Index into ProcState::label_widths.
enum LabelWidth : int {
  kClassSlotWidth = 0,        // width of one CLASS variable's slot
  kConstructedSlotWidth = 1,  // width of one constructed effect's text slot
  kOverallLabelWidth = 2,
  kEffectNameWidth = 3,       // 0: the widths of this BY group are not computed yet
  kFixedNameWidth = 4,
  kRandomNameWidth = 5,
  kSubjectLabelWidth = 6,     // raised only, over the whole step
  kGroupLabelWidth = 7,       // raised only, over the whole step
};

inline char* label_text(ProcState* state, LabelText which) { return state->work.text_buffers[which]; }
