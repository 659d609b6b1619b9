// The module's dispatch of table operations over hand-built class records: bucket
// chains with collisions, the parent chain, an explicit class, the unhandled status,
// and the direct attribute and close handlers with their flags.
#include <gtest/gtest.h>

#include <vector>

#include "output/output_session.h"

namespace {

struct Call {
  int handler;
  void* data;
  std::int64_t flags;
  std::int64_t count;
};

// Shared by all handlers below, so a test clears it before it sends anything.
std::vector<Call> g_calls;

// Each Id makes a separate function that returns its own number, so the status a dispatch returns
// tells which handler ran.
template <int Id>
std::int32_t record_call(void*, void* data, std::int64_t flags, std::int64_t count, TableAttribute*) {
  g_calls.push_back(Call{Id, data, flags, count});
  return Id;
}

// A parent class handling 300 and a child handling 329 and 337 (same bucket as 329
// under mask 7) and 298; the child shadows the parent's 298.
struct Classes {
  // The third value is the flags word that the handler receives.
  TableHandlerRecord h329{record_call<329>, nullptr, 0x11};
  TableHandlerRecord h337{record_call<337>, nullptr, 0x22};
  TableHandlerRecord h298child{record_call<1298>, nullptr, 0};
  TableHandlerRecord h298parent{record_call<2298>, nullptr, 0};
  TableHandlerRecord h300{record_call<300>, nullptr, 0x33};
  TableHandlerRecord attributes{record_call<1>, nullptr, 0};
  TableHandlerRecord close{record_call<4>, nullptr, 0};
  // Only the addresses matter: they show which data word reached a handler.
  int data_a = 0, data_b = 0;
  TableHandlerEntry e329{nullptr, &data_a, &h329, 329};
  // Entries link to the next one in their bucket. 329 & 7 and 337 & 7 are both 1, so 329 is
  // reached only through 337.
  TableHandlerEntry e337{&e329, &data_b, &h337, 337};
  TableHandlerEntry e298child{nullptr, nullptr, &h298child, 298};
  TableHandlerEntry e298parent{nullptr, nullptr, &h298parent, 298};
  TableHandlerEntry e300{nullptr, nullptr, &h300, 300};
  TableHandlerEntry* child_buckets[8] = {};
  TableHandlerEntry* parent_buckets[4] = {};
  TableClass parent{};
  TableClass child{};
  TableObjectHeader object{&child};

  // The tables store pointers to this object's own members, so a copy would still point into the
  // original; build a new one instead.
  Classes() {
    child_buckets[329 & 7] = &e337;
    child_buckets[298 & 7] = &e298child;
    parent_buckets[300 & 3] = &e300;
    parent_buckets[298 & 3] = &e298parent;
    parent.buckets = parent_buckets;
    parent.bucket_mask = 3;
    child.parent = &parent;
    child.buckets = child_buckets;
    child.bucket_mask = 7;
    // These two handlers are called directly and need no operation number or bucket; their data
    // words sit on the class.
    child.attribute_handler = &attributes;
    child.attribute_data = &data_a;
    child.close_handler = &close;
    child.close_data = &data_b;
  }
};

struct DispatchCase {
  const char* what;
  std::int32_t operation;
  bool through_parent_class;
  std::int32_t expected;
};

TEST(TableDispatch, FindsTheFirstHandlerAlongTheChain) {
  // 345 & 7 is 1, so that search walks the whole colliding chain before trying the parent. 300
  // finds child bucket 4 empty and moves on to parent bucket 0.
  const DispatchCase cases[] = {
      {"entry at the end of a colliding chain", 329, false, 329},
      {"head of a colliding chain", 337, false, 337},
      {"child shadows the parent", 298, false, 1298},
      {"found in the parent", 300, false, 300},
      {"handled nowhere", 345, false, kTableStatusUnhandled},
      {"explicit parent class skips the child", 298, true, 2298},
      {"explicit class without the operation", 329, true, kTableStatusUnhandled},
  };
  for (const DispatchCase& c : cases) {
    Classes classes;
    g_calls.clear();
    // An explicit class replaces the object's own class as the starting point, and the search
    // never goes back down to the child.
    TableClass* explicit_class = c.through_parent_class ? &classes.parent : nullptr;
    EXPECT_EQ(send_object_message(&classes.object, explicit_class, c.operation, 2, nullptr), c.expected) << c.what;
  }
}

TEST(TableDispatch, PassesEntryDataAndHandlerFlags) {
  Classes classes;
  g_calls.clear();
  send_object_message(&classes.object, nullptr, 337, 5, nullptr);
  send_object_message(&classes.object, nullptr, 329, 1, nullptr);
  // Asserted, because the checks below index both calls.
  ASSERT_EQ(g_calls.size(), 2u);
  // The data word comes from the bucket entry, the flags from the handler record, and the count
  // from the sender.
  EXPECT_EQ(g_calls[0].data, &classes.data_b);
  EXPECT_EQ(g_calls[0].flags, 0x22);
  EXPECT_EQ(g_calls[0].count, 5);
  EXPECT_EQ(g_calls[1].data, &classes.data_a);
  EXPECT_EQ(g_calls[1].flags, 0x11);
}

TEST(TableDispatch, DirectHandlersGetTheirFlagsAndDataWords) {
  Classes classes;
  g_calls.clear();
  EXPECT_EQ(set_object_attributes(&classes.object, 3, nullptr), 1);
  EXPECT_EQ(close_table_object(&classes.object), 4);
  ASSERT_EQ(g_calls.size(), 2u);
  // Both records hold flags 0, so the 1 here and the 4 for closing are supplied by the direct
  // calls themselves.
  EXPECT_EQ(g_calls[0].flags, 1);
  EXPECT_EQ(g_calls[0].count, 3);
  EXPECT_EQ(g_calls[0].data, &classes.data_a);
  EXPECT_EQ(g_calls[1].flags, 4);
  EXPECT_EQ(g_calls[1].count, 0);
  EXPECT_EQ(g_calls[1].data, &classes.data_b);
  // A missing direct handler gives the same status as an operation that no class handles.
  classes.child.close_handler = nullptr;
  EXPECT_EQ(close_table_object(&classes.object), kTableStatusUnhandled);
}

TEST(TableDispatch, SpecialMissingValuesHaveTheirExactBits) {
  // These values are NaNs, which compare unequal even to themselves, so only their bits can be
  // checked.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(missing_underscore()), 0xffffd20000000000ULL);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(missing_a()), 0xffffbe0000000000ULL);
}

}  // namespace
