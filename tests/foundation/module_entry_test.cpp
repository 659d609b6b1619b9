// The module's exported entries: what mcn_main stores and returns, the descriptor the host
// reads, and the version record zqvercn1 copies.
#include <gtest/gtest.h>

#include <cstring>

#include "host/module_globals.h"
#include "host/host_session.h"
#include "host_fixture.h"
#include "qor/abi/image_records.h"
#include "qor/host/op_registry.h"

// Calls the module's two exported entries directly and checks what they leave behind: mcn_main
// returns an image record with its descriptor list and stores the interface it was given, and
// zqvercn1 fills a table without running past its end. The closure test puts a recorder in place
// of the host's closure operation, so the handles that reach the host land in two file-level
// variables which the test then compares.
extern "C" ImageInformation* mcn_main(HostInterface* interface, void* module_handle);
extern "C" std::int32_t zqvercn1(std::uint64_t* table);

namespace {

// Not reset between tests, so a test must make its closure before reading these.
void* g_closure_module_handle = nullptr;
void* g_closure_session_handle = nullptr;

// Takes the place of the host's closure operation: it records both handles, hands back a null
// closure and reports 0.
std::int32_t capture_closure(HostRoutine, void** out, void* session_handle, void* module_handle) {
  g_closure_session_handle = session_handle;
  g_closure_module_handle = module_handle;
  *out = nullptr;
  return 0;
}

void some_routine() {}

class ModuleEntry : public HostFixture {};

TEST_F(ModuleEntry, ReturnsTheImageInformationWithItsDescriptor) {
  ImageInformation* image = mcn_main(host_interface(rt), kTestModuleHandle);
  ASSERT_NE(image, nullptr);
  EXPECT_STREQ(image->text, "QOR_Image_Information=");
  // The text is 22 characters long, so this is its terminator; the next byte must be zero too,
  // which the string comparison above cannot see.
  EXPECT_EQ(image->text[22], '\0');
  EXPECT_EQ(image->text[23], '\0');
  EXPECT_EQ(image->marker, 0xB0BDEBEDu);
  EXPECT_EQ(image->eight, 8u);
  EXPECT_STREQ(image->level, "001");
  // The descriptor list follows the record directly and ends with a null pointer.
  auto* list = reinterpret_cast<const ModuleDescriptor* const*>(reinterpret_cast<const char*>(image) + 0x70);
  EXPECT_EQ(image->descriptors, list);
  ASSERT_NE(list[0], nullptr);
  EXPECT_EQ(list[1], nullptr);
  const ModuleDescriptor& d = *list[0];
  EXPECT_EQ(d.kind, 0xFFFF0000u);
  EXPECT_EQ(d.level, 0x400u);
  EXPECT_EQ(d.level_again, 0x400u);
  EXPECT_EQ(std::memcmp(d.image_name, "qortovar", 8), 0);  // all 8 bytes, no NUL
  EXPECT_EQ(d.zero, 0u);
  EXPECT_NE(d.procedure_main, nullptr);
  const std::uint32_t constants[4] = {3u, 9683u, 0x2053C8D2u, 15u};
  EXPECT_EQ(std::memcmp(d.constants, constants, sizeof constants), 0);
}

TEST_F(ModuleEntry, StoresInterfaceKernelAndCapabilityWord) {
  HostInterface* hi = host_interface(rt);
  std::uint32_t word = 0x20;
  // The local word is only lent to the interface: the old pointer goes back before the test ends,
  // or the interface would keep the address of a dead stack variable.
  const std::uint32_t* saved = hi->cpu_features->capability_word;
  hi->cpu_features->capability_word = &word;
  mcn_main(hi, kTestModuleHandle);
  hi->cpu_features->capability_word = saved;
  EXPECT_EQ(module_interface(), hi);
  EXPECT_EQ(module_kernel(), hi->kernel);
  // Checked after the pointer is restored, so mcn_main must have read the word's value during the
  // call.
  EXPECT_EQ(module_globals().capabilities, 0x20u);
}

TEST_F(ModuleEntry, ClosuresCarryTheModuleHandleAndSessionHandle) {
  void* const handle = reinterpret_cast<void*>(0xabc0);
  mcn_main(host_interface(rt), handle);
  host_register_op<qor::host::op::host_make_closure>(rt, &capture_closure);
  void* cell = nullptr;
  make_module_closure(&some_routine, &cell);
  EXPECT_EQ(g_closure_module_handle, handle);
  EXPECT_EQ(g_closure_session_handle, host_interface(rt)->session->session_handle);
}

TEST_F(ModuleEntry, ClosureSessionFollowsTheCurrentSessionCell) {
  HostInterface* hi = host_interface(rt);
  HostSession other{};
  other.session_handle = reinterpret_cast<void*>(0x777);
  std::uintptr_t cell = reinterpret_cast<std::uintptr_t>(&other);
  hi->current_session_cell = &cell;
  EXPECT_EQ(host_closure_session_handle(), other.session_handle);
  // Only the cell's content changes, not the pointer to it, so the handle must be looked up afresh
  // at each call.
  cell = 1;  // 1: the default session itself
  EXPECT_EQ(host_closure_session_handle(), hi->session->session_handle);
  hi->current_session_cell = nullptr;
}

TEST(ModuleVersion, CopiesExactly26WordsAndReturnsZero) {
  // Two words more than the record holds: their 0xA5 filling shows a write past word 25, and a
  // word among 17 to 25 that was left unwritten.
  std::uint64_t table[28];
  std::memset(table, 0xA5, sizeof table);
  EXPECT_EQ(zqvercn1(table), 0);
  for (int w = 17; w < 26; ++w) EXPECT_EQ(table[w], 0u) << "word " << w;
  EXPECT_EQ(table[26], 0xA5A5A5A5A5A5A5A5ull);
  EXPECT_EQ(table[27], 0xA5A5A5A5A5A5A5A5ull);
  auto text = [&](int w) { return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(table[w])); };
  EXPECT_STREQ(text(9), "version");
  EXPECT_STREQ(text(10), "::");
  EXPECT_STREQ(text(2), "");
  EXPECT_STREQ(text(4), text(6));
  EXPECT_EQ(std::strlen(text(12)), 48u);
  EXPECT_EQ(std::strlen(text(14)), 48u);
  EXPECT_GT(table[3], 1700000000u);  // a build time in seconds since 1970
}

}  // namespace
