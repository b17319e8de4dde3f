#pragma once
// Counts the allocations a thread makes while it has counting switched on,
// so a test can show that a real-time loop allocates nothing. Include it in
// exactly one source file of a test program, before any other header (the
// warning switch below must precede the library code it concerns): it
// replaces the program's global operator new and delete.
//
// The address sanitizer keeps its own allocator behind every form of new and
// delete, so the count exists only without it (ALLOCATIONS_COUNTED).

#if defined(__GNUC__) && !defined(__clang__)
// The counting operator new below hands out malloc'ed memory and its delete
// frees it; GCC cannot see that pairing through the inlined library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
thread_local bool countAllocations = false;
std::atomic<uint64_t> allocations{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ALLOCATIONS_COUNTED = false;
#else
constexpr bool ALLOCATIONS_COUNTED = true;
void* operator new(std::size_t n)
{
    if (countAllocations) ++allocations;
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
