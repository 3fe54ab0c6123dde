// The program's replacement operator new and delete, and the tables behind the watch. The
// tables are fixed arrays under one mutex: the hooks must never allocate.
#include "tests/heap/heap_watch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace kalvoora::testing::heap {
namespace {

// Allocation goes through malloc and then note_new; freeing goes through note_delete and then
// free. Two tables hold the live blocks of interest: secrets, filled by watch_secret, and large,
// filled by note_new once track_large_blocks has set a threshold. note_delete matches a freed
// pointer against both, updates the counts and empties the slots. The atomics let the hooks skip
// the mutex while nothing is being watched.
constexpr std::size_t SECRET_MAX = 64;
constexpr int SECRET_SLOTS = 256;
constexpr int LARGE_SLOTS = 256;

struct SecretSlot {
    const void* block = nullptr;
    std::size_t size = 0;
    char secret[SECRET_MAX] = {};
};
struct LargeSlot {
    const void* block = nullptr;
    std::size_t size = 0;
    std::thread::id owner;
};

// Not recursive: an allocation made while it is held could enter the hooks and lock it again.
std::mutex lock;
SecretSlot secrets[SECRET_SLOTS];
LargeSlot large[LARGE_SLOTS];
SecretCounts counts;
// Read without the lock on every allocation: the common case takes no lock at all.
std::atomic<bool> active{false};
std::atomic<std::size_t> large_min{0};

// Takes the first empty slot. With a threshold of 1000, a block of 999 bytes is skipped and one of
// 1000 is noted.
void note_new(void* p, std::size_t size) {
    const std::size_t min = large_min.load(std::memory_order_relaxed);
    if (min == 0 || size < min) return;
    std::lock_guard<std::mutex> g(lock);
    for (auto& slot : large) {
        if (slot.block == nullptr) {
            slot = {p, size, std::this_thread::get_id()};
            return;
        }
    }
    counts.overflowed = true;
}

// Must run before the memory is freed: it reads the block's bytes, and afterwards another thread
// could be given the same address.
void note_delete(void* p) {
    if (p == nullptr || !active.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> g(lock);
    // The scan goes on after a match, so a block watched twice fills two slots and counts as two
    // frees.
    for (auto& slot : secrets) {
        if (slot.block != p) continue;
        ++counts.freed;
        if (std::memcmp(p, slot.secret, slot.size) == 0) ++counts.freed_holding_secret;
        slot = {};
    }
    for (auto& slot : large) {
        if (slot.block == p) slot = {};
    }
}

void* allocate(std::size_t size) {
    // malloc(0) may return null, which would look like a failure, so one byte is requested.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    note_new(p, size);
    return p;
}

void release(void* p) noexcept {
    note_delete(p);
    std::free(p);
}

}  // namespace

void watch_secret(const void* block, std::string_view secret) {
    std::lock_guard<std::mutex> g(lock);
    // Counted even when the table is full: a 257th block watched at once makes this 257 and sets
    // overflowed.
    ++counts.watched;
    active = true;
    for (auto& slot : secrets) {
        if (slot.block != nullptr) continue;
        slot.block = block;
        // A 100-byte secret is compared by its first 64 bytes only.
        slot.size = std::min(secret.size(), SECRET_MAX);
        std::memcpy(slot.secret, secret.data(), slot.size);
        return;
    }
    counts.overflowed = true;
}

SecretCounts secret_counts() {
    std::lock_guard<std::mutex> g(lock);
    return counts;
}

void track_large_blocks(std::size_t min_size) {
    // Stays set even for a threshold of 0, so blocks noted earlier are still dropped when freed.
    active = true;
    large_min = min_size;
}

bool this_thread_holds_block_starting_with(std::string_view prefix) {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(lock);
    for (const auto& slot : large) {
        // The size test comes before memcmp so that the comparison stays inside the block.
        if (slot.block != nullptr && slot.owner == me && slot.size >= prefix.size() &&
            std::memcmp(slot.block, prefix.data(), prefix.size()) == 0)
            return true;
    }
    return false;
}

void reset() {
    std::lock_guard<std::mutex> g(lock);
    large_min = 0;
    active = false;
    for (auto& slot : secrets) slot = {};
    for (auto& slot : large) slot = {};
    counts = {};
}

}  // namespace kalvoora::testing::heap

// The replacements (the aligned forms keep the library's own: nothing here asks for them).
void* operator new(std::size_t size) {
    return kalvoora::testing::heap::allocate(size);
}
void* operator new[](std::size_t size) {
    return kalvoora::testing::heap::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Turns the bad_alloc from allocate into the null that nothrow callers expect.
    try {
        return kalvoora::testing::heap::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
    kalvoora::testing::heap::release(p);
}
void operator delete[](void* p) noexcept {
    kalvoora::testing::heap::release(p);
}
// The size is not needed, since free takes only the pointer.
void operator delete(void* p, std::size_t) noexcept {
    kalvoora::testing::heap::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    kalvoora::testing::heap::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    kalvoora::testing::heap::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    kalvoora::testing::heap::release(p);
}
