// The fixed design of a step, built while the MODEL statement is read: the procedure
// statement's CLASS and continuous variables, the MODEL effects, and the step's ORDER=,
// REF=, TRUNCATE and NAMELEN= settings.
#pragma once

#include "qor/abi/parser.h"

struct GroupWork;
struct StepOptions;

// Builds the fixed design (work.designs.fixed, viewed by options.fixed_design) from the
// procedure statement `proc` (slots 1 and 2) and the MODEL statement's effect list. Returns 0,
// or the builder's non-zero result.
int build_fixed_design(StepOptions& options, GroupWork& work, const qor::abi::StatementNode* proc,
                       const qor::abi::StatementNode* model);
