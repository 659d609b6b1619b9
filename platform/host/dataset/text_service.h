// The UTF-8 text service behind the kernel's national-language object: bytes per character,
// character counts and the byte length of a text's first n characters. Every encoding number
// is served as UTF-8; nothing ever reports another encoding.
#pragma once

#include "qor/abi/text_service.h"

namespace qor::host::dataset {

inline constexpr int kUtf8BytesPerCharacter = 4;

// The national-language object that the kernel record points at (one per process).
HostNlsObject* utf8_nls_object();

// Bytes taken by the first `characters` characters of a UTF-8 text of `length` bytes (all of
// it when it has fewer); a character is a lead byte with its continuation bytes.
std::int64_t utf8_prefix_bytes(const char* text, std::int64_t length, std::int64_t characters);

}  // namespace qor::host::dataset
