// Where a thread is when its memory runs out. The programs' operator new throws std::bad_alloc
// when the allocator has no memory left; the entry routine and every item of a parallel map
// catch it and turn it into a file's error or the program's failure. Threads the programs do not
// run themselves (the worker pool's own start-up, for one) catch nothing: the operator asks
// `out_of_memory_is_caught` before it throws, and where nothing would catch the exception it
// serves the request from a small fixed reserve instead of ending the process.
#pragma once

namespace profiler {

namespace detail {
inline thread_local bool out_of_memory_caught = false;
}  // namespace detail

// Whether a std::bad_alloc thrown on this thread now reaches a handler of the programs.
[[nodiscard]] inline bool out_of_memory_is_caught() noexcept {
  return detail::out_of_memory_caught;
}

// Marks a scope whose std::bad_alloc a handler around it catches: while alive,
// out_of_memory_is_caught() is true on this thread.
class OutOfMemoryCaught {
 public:
  OutOfMemoryCaught() noexcept : before_(detail::out_of_memory_caught) {
    detail::out_of_memory_caught = true;
  }
  ~OutOfMemoryCaught() { detail::out_of_memory_caught = before_; }
  OutOfMemoryCaught(const OutOfMemoryCaught&) = delete;
  OutOfMemoryCaught& operator=(const OutOfMemoryCaught&) = delete;

 private:
  bool before_;
};

}  // namespace profiler
