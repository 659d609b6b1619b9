// Fixtures of the numerical tests (see numeric_test_support.h).
#include "numeric_test_support.h"

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "numeric/numeric_host.h"
#include "qor/host/puddle_extension.h"
#include "qor/host/sweep_service.h"

// Builds the matrices and the substitute host that the numerical tests run on. Matrices start as
// dense arrays by rows, and to_packed and to_dense convert between these and the lower triangle by
// rows that tri indexes. RecordingHost::install clears the static records and then passes the
// numeric code a table of the functions defined here, some of which write to those records. The
// records are shared by the whole process, so a test that reads them has to install first.
std::vector<int> RecordingHost::messages;
std::vector<std::string> RecordingHost::notes;
bool RecordingHost::fail_pool_load = false;
int RecordingHost::pool_loads = 0;

std::vector<double> to_packed(const Dense& a, int n) {
  std::vector<double> p(static_cast<std::size_t>(n) * (n + 1) / 2);
  // Reads a[i * n + j] for j <= i, so the upper triangle is ignored and a has to be symmetric.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p[tri(i, j)] = a[i * n + j];
  return p;
}

Dense to_dense(const std::vector<double>& p, int n) {
  Dense a(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[i * n + j] = p[tri(i, j)];
  return a;
}

Dense random_matrix(std::mt19937_64& rng, int m, int k) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Dense x(static_cast<std::size_t>(m) * k);
  for (double& v : x) v = u(rng);
  return x;
}

Dense gram(const Dense& x, int m, int n) {
  Dense g(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int r = 0; r < m; ++r) s += x[r * n + i] * x[r * n + j];
      g[i * n + j] = s;
    }
  return g;
}

Dense matmul(const Dense& a, const Dense& b, int m, int p, int q) {
  // Starts at zero because the loops below add one term of each sum at a time.
  Dense c(static_cast<std::size_t>(m) * q, 0.0);
  for (int i = 0; i < m; ++i)
    for (int t = 0; t < p; ++t)
      for (int j = 0; j < q; ++j) c[i * q + j] += a[i * p + t] * b[t * q + j];
  return c;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::fmax(d, std::fabs(a[i] - b[i]));
  // Unequal lengths give infinity, so a check against an upper bound fails instead of passing on
  // the common part.
  return a.size() == b.size() ? d : INFINITY;
}

namespace {
[[noreturn]] void throw_status(int status) { throw StepEnded{status}; }
void record_note(const char* text) { RecordingHost::notes.emplace_back(text); }
void record_message(int catalog, int number) {
  RecordingHost::messages.push_back(catalog * 10000 + number);
}
PuddleExtension* load_pool() {
  // Counted before the failure check, so a load that is made to fail is counted too.
  ++RecordingHost::pool_loads;
  return RecordingHost::fail_pool_load ? nullptr : load_puddle_extension();
}
int eight_cpus() { return 8; }

// A one-shot event on a condition variable, in the host's event layout.
struct TestEvent {
  // Must stay the first member: the host sees a pointer to abi, and the event functions cast it
  // back to the whole TestEvent.
  HostEvent abi;
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;
};
void destroy_event(HostEvent* e) { delete reinterpret_cast<TestEvent*>(e); }
void set_event(HostEvent* e, std::uint32_t) {
  auto* ev = reinterpret_cast<TestEvent*>(e);
  std::lock_guard<std::mutex> lock(ev->mutex);
  // The flag is not cleared again, so a wait that begins after the set returns at once.
  ev->set = true;
  ev->cv.notify_all();
}
HostEvent* create_event() {
  auto* ev = new TestEvent{};
  ev->abi.destroy = destroy_event;
  ev->abi.set = set_event;
  return &ev->abi;
}
int wait_event(HostEvent* e) {
  auto* ev = reinterpret_cast<TestEvent*>(e);
  std::unique_lock<std::mutex> lock(ev->mutex);
  ev->cv.wait(lock, [ev] { return ev->set; });
  return 0;
}
}  // namespace

void RecordingHost::install() {
  messages.clear();
  notes.clear();
  fail_pool_load = false;
  pool_loads = 0;
  NumericHostServices s{};
  s.sweep_pivot = sweep_packed_pivot;
  s.cpu_count = eight_cpus;
  s.diagnostic_note = record_note;
  s.issue_message = record_message;
  s.set_step_status = throw_status;
  s.load_pool_extension = load_pool;
  s.create_idle_event = create_event;
  s.wait_idle_event = wait_event;
  install_numeric_host(s);
}

void RecordingHost::uninstall() { install_numeric_host(NumericHostServices{}); }
