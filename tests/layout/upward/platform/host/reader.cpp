// A stand-in that takes a record from the module's sources.
#include "numeric/values.h"
