// The response and WEIGHT variables of the levelization context: bound once per step, before
// the first level pass, so that the levels, the combinations and every row fetch see them.
#pragma once

struct StepOptions;
struct GroupWork;


// Gives the context the MODEL response and WEIGHT variable records when they are not bound
// yet; the record views laid out without them are dropped and built again on the next fetch.
void bind_response_records(const StepOptions& options, GroupWork& work);
