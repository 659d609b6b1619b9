// Small fixed-lifetime blocks carved from larger blocks of a host pool: tree nodes of one
// pass are allocated thousands at a time, live as long as the pool and are never freed one
// by one, so one host request per chunk keeps them close together in memory.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/host_memory.h"

struct PoolChunks {
  HostAllocator* pool;
  char* cursor = nullptr;
  std::int64_t left = 0;

  static constexpr std::int32_t kChunkBytes = 64 * 1024;

  // A zero-filled block of `size` bytes (8-byte aligned) that lives as long as the pool. A
  // chunk is cleared block by block as it is carved: a pass over a few rows touches a page or
  // two of it, not the whole chunk.
  void* take(std::int32_t size) {
    const std::int64_t rounded = (static_cast<std::int64_t>(size) + 7) / 8 * 8;
    if (rounded > kChunkBytes / 4) return pool_alloc(pool, size, kAllocTagged | kAllocNeverNull | kAllocZeroFill);
    if (left < rounded) {
      cursor = static_cast<char*>(pool_alloc(pool, kChunkBytes, kAllocTagged | kAllocNeverNull));
      left = kChunkBytes;
    }
    void* block = cursor;
    std::memset(block, 0, static_cast<std::size_t>(rounded));
    cursor += rounded;
    left -= rounded;
    return block;
  }
};
