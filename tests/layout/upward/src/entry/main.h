// The top room including the bottom one: allowed on its own, a cycle with record.h.
#pragma once
#include "state/record.h"
