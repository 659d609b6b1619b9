// Thread-pool wrapper over the host's "zqepdl" extension, reached through the numeric
// host services. Failures of enqueue and wait end the step with status 1012 after a
// diagnostic note; creation failures do so only when the caller asks.
#include "numeric/thread_pool.h"

#include <cstring>
#include <new>

#include "host/step_codes.h"
#include "host/structured_exception.h"
#include "numeric/numeric_host.h"

namespace {

[[noreturn]] void fail_step(const char* note) {
  numeric_host().diagnostic_note(note);
  numeric_host().set_step_status(kStatusAfterError);
  throw NumericStepEnded{kStatusAfterError};  // an installed routine must not return
}
}  // namespace

int zpudi(ThreadPool* tp, int workers, int flags, PuddleWorkerRoutine routine) {
  bool fatal = (flags & kPoolFailuresFatal) != 0;
  tp->extension = numeric_host().load_pool_extension();
  if (tp->extension == nullptr) {
    if (!fatal) return 1;
    fail_step("zqExtensionLoad failed in zpudi");
  }
  PuddleCreateParams params{};
  params.worker_count = workers;
  params.worker_count_again = workers;
  params.one = 1;
  params.routine = routine;
  std::memcpy(reinterpret_cast<unsigned char*>(&params) + kPuddleCreateFlagOffset,
              &kPuddleCreateFlag, sizeof kPuddleCreateFlag);
  tp->pool = tp->extension->create(tp->extension, &params, nullptr, nullptr);
  if (tp->pool == nullptr) {
    if (!fatal) return 2;
    fail_step("zqpdlCreate failed in zpudi");
  }
  return 0;
}

void enqueue_pool_work(ThreadPool* tp, void* item) {
  if (tp->pool->enqueue(tp->pool, item, nullptr, nullptr, nullptr) != 0)
    fail_step("puddleEnque failed");
}

int zpudlwt(ThreadPool* tp) {
  HostEvent* event = numeric_host().create_idle_event();
  if (event == nullptr) fail_step("zpudlwt failed");
  if (tp->pool->signal_when_idle(tp->pool, event) != 0) {
    event->destroy(event);
    fail_step("zpudlwt failed");
  }
  int waited = numeric_host().wait_idle_event(event);
  event->destroy(event);
  if (waited != 0) fail_step("zpudlwt failed");
  return tp->pool->reset(tp->pool);
}

void destroy_thread_pool(ThreadPool* tp) {
  if (tp->pool != nullptr) {
    tp->pool->shutdown(tp->pool, nullptr, nullptr, nullptr);
    tp->pool->destroy(tp->pool);
  }
  if (tp->extension != nullptr) tp->extension->release(tp->extension);
}

void report_pool_batch(std::uint32_t fp_exception, bool failed, bool out_of_memory, const char* note) {
  // Memory refused to a worker ends the step as memory refused on this thread does: with the
  // one out-of-memory message, not as a fault of the pool.
  if (out_of_memory) throw std::bad_alloc();
  if (fp_exception != 0) raise_structured_exception(fp_exception);
  if (failed) fail_step(note);
}
