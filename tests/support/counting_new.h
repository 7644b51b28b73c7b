// Counts every allocation of the program that includes it, so that a test or a benchmark can
// show that a stretch of code allocates nothing. It replaces the global operator new and
// delete: include it in exactly one source file of a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace sastest {
inline std::atomic<std::uint64_t> allocation_count{0};
}  // namespace sastest

void* operator new(std::size_t size) {
  sastest::allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced new takes its memory from malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
