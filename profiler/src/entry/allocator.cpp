// The programs' operator new and delete, on the process allocator (mimalloc). Its own operator
// new ends the process when memory runs out; this one throws std::bad_alloc instead, so that the
// reader can fail the one file it was reading and a program can end with a message. On a thread
// where nothing would catch that exception (a pool thread setting itself up before it runs any
// of the programs' work: mimalloc gives a new thread no memory when the address space cannot
// hold its first segment), the request is served from a fixed reserve instead; the thread then
// fails its first item, which the parallel map hands to the calling thread.
#include <mimalloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "out_of_memory.h"

namespace {

// Never given back: it serves a few small requests per thread, once, and lives in the
// executable's own image, so it needs no memory at run time.
constexpr std::size_t reserve_size = 64 * 1024;
alignas(64) unsigned char reserve[reserve_size];
std::atomic<std::size_t> reserve_used{0};

void* from_reserve(std::size_t size, std::size_t align) noexcept {
  std::size_t used = reserve_used.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t start = (used + align - 1) & ~(align - 1);
    if (start > reserve_size || size > reserve_size - start) return nullptr;
    if (reserve_used.compare_exchange_weak(used, start + size, std::memory_order_relaxed)) {
      return reserve + start;
    }
  }
}

bool in_reserve(const void* p) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  const auto begin = reinterpret_cast<std::uintptr_t>(reserve);
  return address - begin < reserve_size;
}

[[gnu::cold, gnu::noinline]] void* out_of_memory(std::size_t size, std::size_t align) {
  if (!profiler::out_of_memory_is_caught()) {
    if (void* p = from_reserve(size, align)) return p;
  }
  throw std::bad_alloc();
}

void* allocate(std::size_t size) {
  if (void* p = mi_malloc(size)) return p;
  return out_of_memory(size, alignof(std::max_align_t));
}

void* allocate(std::size_t size, std::align_val_t align) {
  if (void* p = mi_malloc_aligned(size, static_cast<std::size_t>(align))) return p;
  return out_of_memory(size, static_cast<std::size_t>(align));
}

void release(void* p) noexcept {
  if (!in_reserve(p)) mi_free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate(size, align); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return mi_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return mi_malloc(size); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(size, static_cast<std::size_t>(align));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
