// Which of the BY group's text buffers holds which label text, and which entry of its label
// widths holds which width (GroupWork::text_buffers and GroupWork::label_widths). The BY-group
// set-up allocates the buffers and clears the widths; the table writers fill both.
#pragma once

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
