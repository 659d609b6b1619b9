// Host statuses: the benign status rule and reporting a host status, which ends the step
// with 120 unless the status is the benign one; the status of an aborted worker thread.
#pragma once

#include <cstdint>

#include "qor/abi/host_interface.h"

// True for the host's one benign status: bits 11-21 hold 63 and bits 0-10 hold 53.
inline bool is_benign_host_status(std::uint32_t status) {
  return (status & 0x3ff800u) == 0x1f800u && (status & 0x7ffu) == 0x35u;
}

// host_report_status(0, status); then, unless benign, ends the step with kStatusHostFailed.
void report_host_status(std::uint32_t status);

// Kernel attribute query 33 with flags 0x10000000: the low 32 bits of the result.
std::uint32_t host_thread_abort_status();

// Waits on host events through a thread's wait routine: the given interface, else the calling
// thread's, else the kernel's default one; 0x803FC009 when there is none.
std::uint32_t wait_for_events(HostThreadInterface* thread, std::int64_t count, HostEvent** events,
                              std::int64_t* out, std::uint8_t flag, std::int64_t timeout);
