// The thread pool wrapper over the stand-in "zqepdl": every item of a batch runs before
// the wait returns, a failing worker is reported by the wait instead of hanging it, and
// creation failures follow the fatal flag.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "numeric/numeric_host.h"
#include "numeric/thread_pool.h"
#include "numeric_test_support.h"

namespace {

struct Item {
  std::atomic<int>* done;
  bool fail;
};

void count_item(void*, void* p) {
  auto* item = static_cast<Item*>(p);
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
  for (int round = 0; round < 3; ++round) {
    for (Item& it : items) enqueue_pool_work(&tp, &it);
    EXPECT_EQ(zpudlwt(&tp), 0);
    EXPECT_EQ(done.load(), 64 * (round + 1));
  }
  items[10].fail = true;
  for (Item& it : items) enqueue_pool_work(&tp, &it);
  EXPECT_NE(zpudlwt(&tp), 0);
  EXPECT_EQ(done.load(), 64 * 3 + 63);
  items[10].fail = false;
  for (Item& it : items) enqueue_pool_work(&tp, &it);
  EXPECT_EQ(zpudlwt(&tp), 0) << "a failure is reported once";
  destroy_thread_pool(&tp);
}

TEST_F(ThreadPoolWrapper, CreationFailures) {
  RecordingHost::fail_pool_load = true;
  ThreadPool tp{};
  EXPECT_EQ(zpudi(&tp, 2, 0, count_item), 1);
  try {
    zpudi(&tp, 2, kPoolFailuresFatal, count_item);
    ADD_FAILURE() << "a fatal creation failure must end the step";
  } catch (const StepEnded& e) {
    EXPECT_EQ(e.status, 1012);
  }
  EXPECT_EQ(RecordingHost::notes, (std::vector<std::string>{"zqExtensionLoad failed in zpudi"}));
  RecordingHost::fail_pool_load = false;
  ThreadPool bad{};
  EXPECT_EQ(zpudi(&bad, 0, 0, count_item), 2) << "no pool of zero workers";
  destroy_thread_pool(&bad);
}

}  // namespace
