// The kernel record's routines: events, threads and their wait interface, named pools,
// configuration values and the attribute query; load_extension lives in extensions.cpp.
// Events and waits are built on one mutex and condition variable per runtime.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <system_error>
#include <thread>

#include "runtime_internal.h"

HostExtension* load_extension(HostKernel*, const char16_t* name, std::int64_t length, std::int64_t flags);

namespace {

std::mutex g_event_mutex;
std::condition_variable g_event_changed;

struct EventObject {
  HostEvent abi;
  bool set = false;
  std::uint32_t status = 0;
};

void event_destroy(HostEvent* e) { delete reinterpret_cast<EventObject*>(e); }

void event_reset(HostEvent* e) {
  std::lock_guard<std::mutex> lock(g_event_mutex);
  reinterpret_cast<EventObject*>(e)->set = false;
}

void event_set(HostEvent* e, std::uint32_t status) {
  {
    std::lock_guard<std::mutex> lock(g_event_mutex);
    auto* ev = reinterpret_cast<EventObject*>(e);
    ev->set = true;
    ev->status = status;
  }
  g_event_changed.notify_all();
}

std::uint8_t event_test(HostEvent* e, std::uint32_t* status) {
  std::lock_guard<std::mutex> lock(g_event_mutex);
  auto* ev = reinterpret_cast<EventObject*>(e);
  if (ev->set && status != nullptr) *status = ev->status;
  return ev->set ? 1 : 0;
}

HostEvent* create_event(HostKernel*, void*, void*, void*) {
  auto* ev = new EventObject{};
  ev->abi.destroy = &event_destroy;
  ev->abi.reset = &event_reset;
  ev->abi.set = &event_set;
  ev->abi.test = &event_test;
  return &ev->abi;
}

// Waits until one of the events is set (all of them when `all` is non-zero); `out` receives
// the index of a set event. A negative timeout waits without limit. 0 on success, 1 on timeout.
std::uint32_t wait_events(HostThreadInterface*, std::int64_t count, HostEvent** events,
                          std::int64_t* out, std::uint8_t all, std::int64_t timeout) {
  if (count <= 0 || events == nullptr) return 0;
  auto ready = [&]() {
    std::int64_t set = 0;
    for (std::int64_t i = 0; i < count; ++i) {
      if (events[i] != nullptr && reinterpret_cast<EventObject*>(events[i])->set) {
        if (out != nullptr && set == 0) *out = i;
        ++set;
      }
    }
    return all ? set == count : set > 0;
  };
  std::unique_lock<std::mutex> lock(g_event_mutex);
  if (timeout < 0) {
    g_event_changed.wait(lock, ready);
    return 0;
  }
  return g_event_changed.wait_for(lock, std::chrono::milliseconds(timeout), ready) ? 0 : 1;
}

HostThreadInterface g_thread_interface{};
thread_local HostThreadInterface* t_interface = nullptr;

HostThreadInterface* thread_interface(HostKernel*) { return t_interface; }

// A started thread; `finished` turns true as the thread's last action, so a finished
// thread is joined at once when the next thread starts.
struct HostThread {
  std::thread thread;
  std::atomic<bool> finished{false};
};

std::mutex g_threads_mutex;
std::list<HostThread> g_threads;

void join_finished_threads() {
  for (auto it = g_threads.begin(); it != g_threads.end();) {
    if (it->finished.load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = g_threads.erase(it);
    } else {
      ++it;
    }
  }
}

void* create_thread(HostKernel*, HostThreadDescription* d, void*, void*) {
  if (d == nullptr || d->routine == nullptr) return nullptr;
  auto routine = d->routine;
  void* argument = d->argument;
  HostEvent* ended = d->ended;
  std::lock_guard<std::mutex> lock(g_threads_mutex);
  join_finished_threads();
  HostThread& slot = g_threads.emplace_back();
  try {
    slot.thread = std::thread([routine, argument, ended, &slot] {
      t_interface = &g_thread_interface;
      try {
        routine(argument);
      } catch (const HostStepEnd& end) {
        note_uncarried_step_end(end.status);  // the routine did not carry it to the step's thread
      } catch (const std::bad_alloc&) {
        if (HostRuntime* rt = host_current_runtime()) report_out_of_memory(*rt);
        note_uncarried_step_end(kStatusOutOfMemory);
      } catch (...) {
        note_uncarried_step_end(kStatusAfterError);
      }
      if (ended != nullptr) ended->set(ended, 0);
      slot.finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    g_threads.pop_back();
    return nullptr;
  }
  return &slot;
}

struct NamedPool {
  HostNamedPool abi;
  HostAllocator* pool;
};

void named_destroy(HostNamedPool* p) {
  auto* np = reinterpret_cast<NamedPool*>(p);
  HostRuntime& rt = host_runtime();
  reinterpret_cast<void (*)(HostAllocator*)>(rt.vector_table[39][35])(np->pool);
  delete np;
}

void* named_allocate(HostNamedPool* p, std::int64_t size, std::int64_t flags) {
  auto* np = reinterpret_cast<NamedPool*>(p);
  return np->pool->allocate(np->pool, size, (flags & kNamedPoolZeroFill) ? std::int64_t{kAllocZeroFill} : std::int64_t{0});
}

void named_free(HostNamedPool* p, void* block) {
  auto* np = reinterpret_cast<NamedPool*>(p);
  np->pool->free(np->pool, block, -1, 4);
}

HostNamedPool* create_named_pool(HostKernel*, const std::int32_t*, void*, const char*) {
  HostRuntime& rt = host_runtime();
  auto create = reinterpret_cast<HostAllocator* (*)(std::int64_t, std::int64_t, std::int64_t, std::int64_t)>(
      rt.vector_table[39][32]);
  // The pool first: its creation may end the step, and then nothing is left half made.
  HostAllocator* pool = create(0, 1024, 0, 0x1006);
  auto* np = new NamedPool{};
  np->abi.destroy = &named_destroy;
  np->abi.allocate = &named_allocate;
  np->abi.free = &named_free;
  np->pool = pool;
  return &np->abi;
}

std::int32_t config_value(HostKernel*, const char16_t* key, std::int64_t length, std::int64_t,
                          void* result, std::int64_t* size) {
  std::string k;
  for (std::int64_t i = 0; key != nullptr && i < length && i < 64; ++i) k.push_back(static_cast<char>(key[i]));
  if (k == "host.cpucount" && result != nullptr && size != nullptr && *size >= 8) {
    std::int64_t n = host_runtime().options.cpucount;
    std::memcpy(result, &n, 8);
    return 0;
  }
  // The session encoding that format instances are made for.
  if (k == "ZQNLS.OBX_SESSION_CEI" && result != nullptr && size != nullptr && *size >= 8) {
    std::int64_t encoding = host_runtime().national_language.encoding;
    std::memcpy(result, &encoding, 8);
    return 0;
  }
  return -1;
}

// Query 33 answers a worker thread that failed: the step status with which it ended the
// step, or 0 when its failure was something else. Other queries answer 0.
constexpr std::int64_t kThreadAbortQuery = 33;

std::uint64_t attribute_query(std::int64_t code, std::uint32_t* result, std::int64_t) {
  const std::uint32_t value = code == kThreadAbortQuery ? take_thread_end_status() : 0;
  if (result != nullptr) *result = value;
  return value;
}

// The session encoding is single-byte: one byte per character.
std::int32_t describe_encoding(HostNlsObject*, std::int32_t, HostNlsInfo* info) {
  if (info == nullptr) return -1;
  info->bytes_per_character = 1;
  return 0;
}

HostNlsObject g_nls_object = [] {
  HostNlsObject object{};
  object.describe_encoding = &describe_encoding;
  return object;
}();

}  // namespace

void join_host_threads() {
  std::list<HostThread> threads;
  {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    threads.swap(g_threads);
  }
  for (HostThread& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void install_kernel_services(HostRuntime* rt) {
  g_thread_interface.wait = &wait_events;
  HostKernel& k = rt->kernel;
  k.create_event = &create_event;
  k.create_named_pool = &create_named_pool;
  k.load_extension = &load_extension;
  k.create_thread = &create_thread;
  k.thread_interface = &thread_interface;
  k.config_value = &config_value;
  k.attribute_query = &attribute_query;
  k.default_thread_interface = &g_thread_interface;
  k.nls_object = &g_nls_object;
}
