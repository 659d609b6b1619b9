// Reads the NLOPTIONS statement node (the host parser's record: option bits at +40, the
// 80-slot option record at +80, 24-byte slots with a given byte at +0 and a double at +8)
// into the options of the current problem.
#pragma once

#include "optimizer_settings.h"
#include "qor/abi/optimizer_bridge.h"

enum ApplyOptionsCode : int {
  kOptionsAccepted = 0,
  kOptionsNoStatement = 1,    // no statement node was handed over
  kOptionsWrongProblem = 2,   // the problem is not the session's current problem
  kOptionsInvalidValue = 3,   // an option value is out of its range (the note names it)
};

// Reads `node` into `choices` and the problem's line-search precision; notes the options that
// are accepted without effect. On a refusal nothing is changed.
int read_nloptions(const void* node, OptionChoices& choices, OptimizerProblem& problem);
