// The stand-in "zqepdl" thread-pool extension and the idle event its pools signal.
#pragma once

#include "qor/abi/puddle.h"

// Loads the extension (a new object; its release routine frees it).
PuddleExtension* load_puddle_extension();

// A new unset event (its destroy routine frees it); null only without memory.
PuddleIdleEvent* create_puddle_idle_event();

// Blocks on a condition until `event` is set. 0 on success, 1 for a null event.
int wait_puddle_idle_event(PuddleIdleEvent* event);
