// Reports a raised structured exception and ends the step (see structured_exception_path.h).
#include "entry/structured_exception_path.h"

#include "host/host_ops.h"
#include "host/step_codes.h"
#include "host/structured_exception.h"

namespace {
void end_step_on_exception(std::uint32_t code) {
  host_diagnostic_note("Floating-point exception %08X: the computation cannot go on.", code);
  end_step(kStatusAfterError);
}
}  // namespace

void install_structured_exception_path() { set_structured_exception_handler(&end_step_on_exception); }
