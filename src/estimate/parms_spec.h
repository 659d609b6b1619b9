// The PARMS statement as the grid search uses it. The statement readers create it (null
// without PARMS); the ParmSearch table sets its open flag and the grid search clears it.
#pragma once

#include <cstdint>

struct ParmsSpec {
  std::uint8_t parm_search_open;  // the ParmSearch table is defined and not yet ended
};
