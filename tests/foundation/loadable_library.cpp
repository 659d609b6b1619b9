// A library for the loader test: its entry routine fills the word it is given.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t bridge_entry(void* session, void*) {
  *static_cast<std::int32_t*>(session) = 4242;
  return 0;
}
