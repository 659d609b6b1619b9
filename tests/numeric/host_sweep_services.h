// For test programs whose routines sweep outside a hosted step: the numerical library's
// services with the stand-in host's pivot sweep, as the host's table would give it.
#pragma once

// Installs the numerical library's default services with the stand-in host's pivot sweep.
void install_host_sweep_services();
