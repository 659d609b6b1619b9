// The module's error path for raised structured exceptions (floating-point overflow, zero
// division, invalid operation, the negative-base power): a diagnostic note, then the step
// ends with status 1012. Installed by mcn_main.
#pragma once

void install_structured_exception_path();
