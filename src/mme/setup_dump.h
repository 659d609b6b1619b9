// The set-up view of a BY group (qor run --dump setup): p, q, the subject and group counts of
// every statement, the information-criteria subjects and the covariance parameters in order.
#pragma once

#include <string>

struct GroupWork;


std::string format_setup_dump(const GroupWork& work, int group_number);

// Hands the view to the host when the runner asked for it.
void write_setup_dump(const GroupWork& work, int group_number);
