/*
 * Gives ngtcp2 malloc-style functions that write the requested size into a kHeader-byte header in
 * front of each block and return the address just past it. Each one adds or subtracts that size in
 * the MemoryCounter passed as user data. Freeing and resizing read the size back from the header,
 * so any pointer given to them must have come from these functions with the same counter.
 */
#include "connection/quic/detail/counting_memory.h"

#include <cstdlib>
#include <cstring>

namespace lumivane::quic::detail {
namespace {

// Each block carries its size in front, aligned for anything malloc may hold.
constexpr std::size_t kHeader = alignof(std::max_align_t);

MemoryCounter& counter_of(void* user_data) {
    return *static_cast<MemoryCounter*>(user_data);
}

void* wrap(void* block, std::size_t size, void* user_data) {
    if (block == nullptr) {
        return nullptr;
    }
    // Stores the size the caller asked for, not the padded size, so a 100-byte request takes 100 +
    // kHeader bytes from malloc and adds 100 to live_bytes.
    std::memcpy(block, &size, sizeof size);
    counter_of(user_data).live_bytes += static_cast<std::int64_t>(size);
    ++counter_of(user_data).allocations;
    return static_cast<char*>(block) + kHeader;
}

void* header_of(void* ptr, std::size_t& size) {
    void* block = static_cast<char*>(ptr) - kHeader;
    std::memcpy(&size, block, sizeof size);
    return block;
}

void* counted_malloc(std::size_t size, void* user_data) {
    return wrap(std::malloc(size + kHeader), size, user_data);
}

void counted_free(void* ptr, void* user_data) {
    if (ptr == nullptr) {
        return;
    }
    std::size_t size = 0;
    void* block = header_of(ptr, size);
    counter_of(user_data).live_bytes -= static_cast<std::int64_t>(size);
    std::free(block);
}

void* counted_calloc(std::size_t count, std::size_t size, void* user_data) {
    // Refuses a product that would not fit in size_t once the header is added, before calloc sees
    // it.
    if (size != 0 && count > (SIZE_MAX - kHeader) / size) {
        return nullptr;
    }
    return wrap(std::calloc(1, count * size + kHeader), count * size, user_data);
}

void* counted_realloc(void* ptr, std::size_t size, void* user_data) {
    if (ptr == nullptr) {
        return counted_malloc(size, user_data);
    }
    std::size_t old_size = 0;
    void* block = header_of(ptr, old_size);
    // The counter changes only after realloc succeeds; on failure the old block, its header and
    // the count stay as they were.
    void* grown = std::realloc(block, size + kHeader);
    if (grown == nullptr) {
        return nullptr;
    }
    counter_of(user_data).live_bytes -= static_cast<std::int64_t>(old_size);
    --counter_of(user_data).allocations;  // counted again by wrap
    return wrap(grown, size, user_data);
}

}  // namespace

ngtcp2_mem counting_memory(MemoryCounter* counter) {
    return ngtcp2_mem{counter, counted_malloc, counted_free, counted_calloc, counted_realloc};
}

}  // namespace lumivane::quic::detail
