// Host memory: zero-filling, pools released as a whole, reallocation keeping contents,
// named pools, and the failing-allocation switch with and without flag 0x1000.
#include <gtest/gtest.h>

#include <cstring>

#include "host/module_globals.h"
#include "host/host_memory.h"
#include "host/host_ops.h"
#include "host_fixture.h"

namespace {

class HostMemory : public HostFixture {
 protected:
  HostAllocator* main() { return host_interface(rt)->main_allocator; }
};

struct AllocCase {
  const char* name;
  int flags;
  bool zeroed;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }

const AllocCase kAllocCases[] = {
    {"never_null_zeroed", 0x3006, true},
    {"tested_zeroed", 0x2006, true},
    {"never_null_zeroed_no_plain", 0x3002, true},
};

class ZeroFill : public HostMemory, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(ZeroFill, BlocksWithFlag2AreZero) {
  // Dirty freed memory first so a non-zeroed block would likely show it.
  for (int i = 0; i < 8; ++i) {
    void* dirty = pool_alloc(main(), 4096, 0x3004);
    std::memset(dirty, 0xAB, 4096);
    host_free(main(), dirty, 0, 0);
  }
  auto* block = static_cast<unsigned char*>(pool_alloc(main(), 4096, GetParam().flags));
  ASSERT_NE(block, nullptr);
  int nonzero = 0;
  for (int i = 0; i < 4096; ++i) nonzero += block[i] != 0;
  EXPECT_EQ(nonzero, 0);
  host_free(main(), block, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZeroFill, ::testing::ValuesIn(kAllocCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostMemory, PoolIsReleasedAsAWholeAndSingleFreesWork) {
  HostAllocator* pool = host_create_pool(0, 1024, 0, 0x1006);
  ASSERT_NE(pool, nullptr);
  void* a = pool_alloc(pool, 100, 0x2004);
  void* b = pool_alloc(pool, 200, 0x2004);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  host_free(pool, a, 0, 0);
  host_free(pool, a, 0, 0);  // a second free of the same block is ignored
  host_destroy_pool(pool);   // frees b; the sanitizer reports a leak otherwise
  host_destroy_pool(pool);   // destroying twice is harmless
}

TEST_F(HostMemory, SessionPoolOutParameter) {
  HostAllocator* pool = nullptr;
  ASSERT_EQ(host_create_session_pool(&pool, 0, 1024, 0x5004, host_interface(rt)->session->session_handle), 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_NE(pool_alloc(pool, 10, 0x2004), nullptr);
  host_destroy_pool(pool);
}

TEST_F(HostMemory, ReallocateKeepsContents) {
  auto* block = static_cast<char*>(pool_alloc(main(), 8, 0x3004));
  std::memcpy(block, "abcdefgh", 8);
  auto* bigger = static_cast<char*>(host_reallocate(main(), block, -1, 4000, 0x1006));
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(std::memcmp(bigger, "abcdefgh", 8), 0);
  host_free(main(), bigger, 0, 0);
}

TEST_F(HostMemory, NamedPoolAllocatesZeroedOnRequest) {
  HostKernel* k = host_interface(rt)->kernel;
  std::int32_t parameters = 0;
  HostNamedPool* pool = k->create_named_pool(k, &parameters, nullptr, "levels");
  ASSERT_NE(pool, nullptr);
  auto* block = static_cast<unsigned char*>(pool->allocate(pool, 64, 0x80000000LL));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0] | block[63], 0);
  pool->destroy(pool);
}

TEST_F(HostMemory, AvailableMemoryIsPositive) {
  std::int32_t units = 0;
  host_available_memory(&units, 0);
  EXPECT_GT(units, 0);
}

struct FailCase {
  const char* name;
  int flags;
  int status;  // 0: the request returns null and the step goes on
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

const FailCase kFailCases[] = {
    {"tested_request_returns_null", 0x2004, 0},
    {"never_null_request_ends_with_1016", 0x3006, 1016},
};

class FailingAllocation : public HostMemory, public ::testing::WithParamInterface<FailCase> {};

int g_flags;
bool g_got_null;

TEST_P(FailingAllocation, NthRequestFails) {
  g_flags = GetParam().flags;
  g_got_null = false;
  host_fail_nth_allocation(rt, 2);
  StepResult r = run_step([] {
    HostAllocator* a = module_interface()->main_allocator;
    EXPECT_NE(a->allocate(a, 16, g_flags), nullptr);
    g_got_null = a->allocate(a, 16, g_flags) == nullptr;
    EXPECT_NE(a->allocate(a, 16, g_flags), nullptr);
    return 0;
  });
  EXPECT_EQ(r.status, GetParam().status);
  if (GetParam().status == 0) {
    EXPECT_TRUE(g_got_null);
  } else {
    EXPECT_TRUE(issued(1, 2));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingAllocation, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
