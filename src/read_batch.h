// Many positioned reads of one file handed to the kernel together, through an io_uring ring
// (liburing), so that a batch costs a few system calls instead of one per read. Each thread
// keeps one ring for all the files it reads: setting one up and taking it down costs system
// calls and mappings that many small files would pay again and again. Where no ring can be
// made (an old kernel, a sandbox that forbids it) there is no batch reader and callers read
// one range at a time.
#pragma once

#include <cstdint>
#include <span>

namespace sas7bdat {

class ReadBatch {
 public:
  struct Request {
    std::uint64_t offset = 0;
    std::span<std::uint8_t> out;
  };

  // The reads of one call in flight at most; longer lists are split.
  static constexpr unsigned kDepth = 64;

  // The calling thread's batch reader, made on its first use and kept until the thread ends;
  // null when the kernel gives no ring (or a read left the ring unusable).
  [[nodiscard]] static ReadBatch* for_this_thread();

  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;
  ~ReadBatch();

  // Reads every request of the open file `fd`. done[i] is true only when request i was filled
  // whole; a request that failed, ended early or was never run is false, and the caller reads
  // it again on its own, which gives the failure its usual error. `done` has the requests' size.
  // No read is in flight when this returns.
  void read(int fd, std::span<const Request> requests, std::span<bool> done);

 private:
  struct Ring;
  ReadBatch();
  Ring* ring_ = nullptr;  // null once unusable
};

}  // namespace sas7bdat
