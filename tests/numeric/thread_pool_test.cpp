// The thread pool wrapper over the stand-in "zqepdl": every item of a batch runs before
// the wait returns, a failing worker is reported by the wait instead of hanging it, and
// creation failures follow the fatal flag.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>

#include "host/structured_exception.h"
#include "numeric/vector_kernels.h"

#include "numeric/numeric_host.h"
#include "numeric/thread_pool.h"
#include "numeric_test_support.h"

namespace {

// done points to a counter that the test owns and all items share; it is atomic because several
// workers add to it at once. fail is changed between batches only, after the wait has returned, so
// no worker reads it meanwhile.
struct Item {
  std::atomic<int>* done;
  bool fail;
};

void count_item(void*, void* p) {
  auto* item = static_cast<Item*>(p);
  // Throws before counting, so a failed item is missing from the total.
  if (item->fail) throw std::runtime_error("worker failure");
  item->done->fetch_add(1);
}

class ThreadPoolWrapper : public ::testing::Test {
 protected:
  void SetUp() override { RecordingHost::install(); }
  void TearDown() override { RecordingHost::uninstall(); }
};

TEST_F(ThreadPoolWrapper, WaitReturnsAfterEveryItemAndReportsFailures) {
  ThreadPool tp{};
  ASSERT_EQ(zpudi(&tp, 4, 0, count_item), 0);
  std::atomic<int> done{0};
  std::vector<Item> items(64, Item{&done, false});
  // The same pool takes batch after batch without being created again. done is not reset, so the
  // expected total grows by 64 each round: 64, 128, 192.
  for (int round = 0; round < 3; ++round) {
    for (Item& it : items) enqueue_pool_work(&tp, &it);
    EXPECT_EQ(zpudlwt(&tp), 0);
    EXPECT_EQ(done.load(), 64 * (round + 1));
  }
  items[10].fail = true;
  for (Item& it : items) enqueue_pool_work(&tp, &it);
  EXPECT_NE(zpudlwt(&tp), 0);
  // One failing item does not stop the others: 192 from the three rounds plus 63 of this batch
  // make 255.
  EXPECT_EQ(done.load(), 64 * 3 + 63);
  items[10].fail = false;
  for (Item& it : items) enqueue_pool_work(&tp, &it);
  EXPECT_EQ(zpudlwt(&tp), 0) << "a failure is reported once";
  destroy_thread_pool(&tp);
}

TEST_F(ThreadPoolWrapper, CreationFailures) {
  RecordingHost::fail_pool_load = true;
  ThreadPool tp{};
  // Without the fatal flag a failed load comes back as the return value 1, and the caller decides
  // what to do.
  EXPECT_EQ(zpudi(&tp, 2, 0, count_item), 1);
  try {
    zpudi(&tp, 2, kPoolFailuresFatal, count_item);
    ADD_FAILURE() << "a fatal creation failure must end the step";
  } catch (const StepEnded& e) {
    EXPECT_EQ(e.status, 1012);
  }
  // The two failed creations above leave a single note between them.
  EXPECT_EQ(RecordingHost::notes, (std::vector<std::string>{"zqExtensionLoad failed in zpudi"}));
  RecordingHost::fail_pool_load = false;
  ThreadPool bad{};
  // A refused worker count returns 2, distinct from the 1 of a failed load. The pool is still
  // passed to destroy_thread_pool, which has to accept one whose creation failed.
  EXPECT_EQ(zpudi(&bad, 0, 0, count_item), 2) << "no pool of zero workers";
  destroy_thread_pool(&bad);
}

// A work item whose body overflows in a guarded BLAS call, throws, or is refused memory.
struct GuardedItem {
  bool overflow;
  bool throws;
  bool refused_memory;
  // Written by the worker that runs the item and read on the step thread by finish_pool_batch once
  // the wait has returned.
  PoolItemOutcome outcome;
};

void run_guarded_item(void*, void* p) {
  auto* item = static_cast<GuardedItem*>(p);
  run_pool_item(&item->outcome, [item] {
    double y[3] = {1e308, 1e308, 1e308}, x[3] = {1e308, 1e308, 1e308};
    // With factor 10 the result would be 1.1e309, beyond the largest double of about 1.8e308; with
    // 0.5 it is 1.5e308 and fits. The overflow comes before the throws below, so an item can fail
    // in both ways.
    daxpy_checked(y, x, 3, item->overflow ? 10.0 : 0.5);
    if (item->throws) throw std::runtime_error("worker failure");
    if (item->refused_memory) throw std::bad_alloc();
  });
}

std::vector<std::thread::id> g_raise_threads;
std::vector<std::uint32_t> g_raise_codes;
// The two vectors have no lock, so this handler relies on being called from one thread at a time,
// which holds when failures are raised on the step thread.
void record_raise(std::uint32_t code) {
  g_raise_threads.push_back(std::this_thread::get_id());
  g_raise_codes.push_back(code);
}

TEST_F(ThreadPoolWrapper, WorkerFailuresAreReportedOnTheStepThread) {
  set_structured_exception_handler(record_raise);
  g_raise_threads.clear();
  g_raise_codes.clear();
  ThreadPool tp{};
  ASSERT_EQ(zpudi(&tp, 3, 0, run_guarded_item), 0);
  struct Case {
    const char* name;
    std::vector<GuardedItem> items;
    std::vector<std::uint32_t> raised;
    bool ends_step;
    bool out_of_memory;  // ends as memory refused here: std::bad_alloc on this thread, no note
  };
  // The cases fix the order of precedence: refused memory wins over a thrown exception and over an
  // overflow, and two overflows in one batch give one raise. The list is not const because the
  // workers write each item's outcome into it.
  std::vector<Case> cases = {
      {"clean batch", {{false, false, false, {}}, {false, false, false, {}}}, {}, false, false},
      {"overflow in one worker: raised once, here",
       {{false, false, false, {}}, {true, false, false, {}}, {true, false, false, {}}},
       {kExceptionFltOverflow},
       false,
       false},
      {"throwing worker ends the step", {{false, true, false, {}}, {false, false, false, {}}}, {}, true, false},
      {"memory refused to a worker, beside a throwing and an overflowing one",
       {{false, true, false, {}}, {false, false, true, {}}, {true, false, false, {}}},
       {},
       false,
       true},
  };
  for (Case& c : cases) {
    g_raise_threads.clear();
    g_raise_codes.clear();
    RecordingHost::notes.clear();
    for (GuardedItem& it : c.items) enqueue_pool_work(&tp, &it);
    // The wait must come before finish_pool_batch, since workers may still be writing outcomes
    // until it returns.
    int waited = zpudlwt(&tp);
    bool ended = false;
    bool refused = false;
    try {
      finish_pool_batch(waited, c.items.data(), static_cast<int>(c.items.size()), "batch failed");
    } catch (const StepEnded& e) {
      ended = true;
      EXPECT_EQ(e.status, 1012) << c.name;
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    EXPECT_EQ(ended, c.ends_step) << c.name;
    EXPECT_EQ(refused, c.out_of_memory) << c.name;
    if (c.out_of_memory) {
      EXPECT_TRUE(RecordingHost::notes.empty()) << c.name;
    }
    EXPECT_EQ(g_raise_codes, c.raised) << c.name;
    // A raise made directly in a worker would carry that worker's thread id and fail here.
    for (std::thread::id id : g_raise_threads) EXPECT_EQ(id, std::this_thread::get_id()) << c.name;
    if (c.ends_step) {
      EXPECT_EQ(RecordingHost::notes, (std::vector<std::string>{"batch failed"}));
    }
  }
  destroy_thread_pool(&tp);
  // Takes the handler out again, so that later tests do not record into these vectors.
  set_structured_exception_handler(nullptr);
}

}  // namespace
