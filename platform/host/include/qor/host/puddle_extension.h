// The stand-in "zqepdl" thread-pool extension, registered with the extension registry.
#pragma once

#include "qor/abi/puddle.h"

// A new extension object (its release routine frees it); null without memory.
PuddleExtension* load_puddle_extension();
