// The levels view of the runner (qor run --dump levels): the module writes, per BY group, the
// CLASS levels, combination tables and column names it levelized to the stream set here.
#pragma once

#include <iosfwd>

// Views the module can write to the stream.
inline constexpr int kLevelsView = 1;  // --dump levels
inline constexpr int kSetupView = 2;   // --dump setup

// Sets the stream that receives the view `kind`; null turns the views off (the default).
void host_set_level_dump(std::ostream* out, int kind = kLevelsView);
