// The levels view of the runner (qor run --dump levels): the module writes, per BY group, the
// CLASS levels, combination tables and column names it levelized to the stream set here.
#pragma once

#include <iosfwd>

// Sets the stream that receives the levels view; null turns the view off (the default).
void host_set_level_dump(std::ostream* out);
