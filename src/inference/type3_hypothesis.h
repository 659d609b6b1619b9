// Type III hypothesis of one fixed effect: the estimability basis H is reduced by
// eliminating the effects that do not contain the tested effect, then the rows outside
// it are projected out; the rows left among the effect's columns are the hypothesis.
#pragma once

#include <cstdint>

#include "inference/l_matrix.h"
#include "qor/abi/host_interface.h"

struct GroupWork;
struct StepOptions;

struct EstimabilityBasis;
struct ProjectionThreads;

// The TEST statement's hypothesis of fixed effect `effect` (type must be 3) into `out`:
// its row count and rows x p coefficients, zero-filled from the BY group's pool (null
// without rows); the caller releases them. Without a TEST statement out stays untouched.
// Ends the step when memory runs out, and after the too-large message when p x p does not
// fit.
void build_type_hypothesis_rows(const StepOptions& options, const GroupWork& work, int type, int effect, LMatrix* out);

// Reduces the working basis (a private copy of H and its kept flags; both are changed)
// for effect `effect` of its design and returns the hypothesis rows allocated from
// `allocator` (coefficients null when there are none). With `threads` the projections of
// large designs run on its pool; the rows are the same either way.
LMatrix effect_hypothesis(int type, int effect, EstimabilityBasis* working, HostAllocator* allocator,
                          ProjectionThreads* threads);

// Relation of effect k to effect e of the design, through the containment memo's cache
// when the effects have one (cells filled on first use).
int get_effect_relation_memo(const DesignDescription* design, int k, int e);
