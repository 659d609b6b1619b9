// Small fixed-lifetime blocks carved from larger blocks of a host pool: tree nodes of one
// pass are allocated thousands at a time, live as long as the pool and are never freed one
// by one, so one host request per chunk keeps them close together in memory.
#pragma once

#include <cstdint>
#include <cstring>

#include "host/host_memory.h"
#include "qor/abi/large_pages.h"

struct PoolChunks {
  HostAllocator* pool;
  char* cursor = nullptr;
  std::int64_t left = 0;
  std::int32_t next_chunk = kChunkBytes;  // bytes of the next chunk

  static constexpr std::int32_t kChunkBytes = 64 * 1024;
  // Chunks double up to this size, so that a pass of millions of nodes asks the pool for a
  // few hundred chunks; chunks of kLargePageChunkBytes or more lie on huge pages.
  static constexpr std::int32_t kLargestChunkBytes = 16 * 1024 * 1024;
  static constexpr std::int32_t kLargePageChunkBytes = 4 * 1024 * 1024;

  // A zero-filled block of `size` bytes (8-byte aligned) that lives as long as the pool. A
  // chunk is cleared block by block as it is carved: a pass over a few rows touches a page or
  // two of it, not the whole chunk.
  void* take(std::int32_t size) {
    const std::int64_t rounded = (static_cast<std::int64_t>(size) + 7) / 8 * 8;
    if (rounded > kChunkBytes / 4) return pool_alloc(pool, size, kAllocTagged | kAllocNeverNull | kAllocZeroFill);
    if (left < rounded) {
      const std::int32_t bytes = next_chunk;
      cursor = static_cast<char*>(pool_alloc(pool, bytes, kAllocTagged | kAllocNeverNull));
      left = bytes;
      if (bytes >= kLargePageChunkBytes) qor::abi::advise_large_pages(cursor, static_cast<std::size_t>(bytes));
      if (next_chunk < kLargestChunkBytes) next_chunk *= 2;
    }
    void* block = cursor;
    std::memset(block, 0, static_cast<std::size_t>(rounded));
    cursor += rounded;
    left -= rounded;
    return block;
  }
};
