// UTF-8 text service: counting counts lead bytes (every byte that is not 10xxxxxx), cutting
// never splits a character. Services are plain heap records released through their slot.

#include "dataset/text_service.h"

#include <cstring>

#include "dataset/formats.h"

namespace qor::host::dataset {

namespace {

// Provides a table of function pointers for measuring UTF-8 text, reached through one object
// shared by the process. A caller gets that object from utf8_nls_object, asks it for the
// encoding's width or for a text service, and calls the service through its slots. Cutting rests
// on this test: a byte of the form 10xxxxxx belongs to the character before it, so only other
// bytes start a new one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::int32_t describe_encoding(HostNlsObject*, std::int32_t, HostNlsInfo* out) {
  if (out == nullptr) return -1;
  out->bytes_per_character = kUtf8BytesPerCharacter;
  return 0;
}

void release_service(HostTextService* service) { delete service; }

std::int64_t prepare(HostTextService*, HostTextRequest*, std::int64_t, std::int64_t, std::int64_t) { return 0; }

std::int64_t prefix_bytes(HostTextService*, HostTextRequest* request, std::int64_t characters, std::int64_t) {
  if (request == nullptr) return 0;
  return utf8_prefix_bytes(request->text, request->byte_length, characters);
}

// Null text is accepted only with length 0; on -1 the count is left untouched.
std::int32_t count_characters(HostTextService*, const char* text, std::int64_t length, std::int32_t* count,
                              std::int64_t, std::int64_t) {
  if (count == nullptr || length < 0 || (text == nullptr && length > 0)) return -1;
  *count = utf8_length(std::string_view(text, static_cast<std::size_t>(length)));
  return 0;
}

// The caller owns the new service and gives it back through its release slot, which deletes it.
std::int32_t create_text_service(HostNlsObject*, std::int64_t, std::int64_t, HostTextService** out) {
  if (out == nullptr) return -1;
  auto* service = new HostTextService{};
  service->release = &release_service;
  service->mode = 0;
  service->prepare = &prepare;
  service->prefix_bytes = &prefix_bytes;
  service->count_characters = &count_characters;
  *out = service;
  return 0;
}

}  // namespace

std::int64_t utf8_prefix_bytes(const char* text, std::int64_t length, std::int64_t characters) {
  if (text == nullptr || length <= 0 || characters <= 0) return 0;
  std::int64_t seen = 0;
  for (std::int64_t i = 0; i < length; ++i) {
    if (!is_continuation(text[i])) {
      // Tested at the next lead byte, so the last wanted character keeps its continuation bytes:
      // for bytes 61 C3 A9 62 and 2 characters, the result is 3.
      if (seen == characters) return i;
      ++seen;
    }
  }
  return length;
}

HostNlsObject* utf8_nls_object() {
  // Built once, on the first call, and never freed by callers.
  static HostNlsObject object = [] {
    HostNlsObject o{};
    o.describe_encoding = &describe_encoding;
    o.create_text_service = &create_text_service;
    return o;
  }();
  return &object;
}

}  // namespace qor::host::dataset
