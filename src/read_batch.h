// Many positioned reads of one file handed to the kernel together: through an io_uring
// submission ring where the kernel offers one, so that a batch costs a few system calls instead
// of one per read. Where no ring can be made (an old kernel, a sandbox that forbids it) there is
// no batch reader and callers read one range at a time.
#pragma once

#include <cstdint>
#include <memory>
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

  // A batch reader, or null when the kernel gives no ring.
  [[nodiscard]] static std::unique_ptr<ReadBatch> create();

  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;
  ~ReadBatch();

  // Reads every request of the open file `fd`. done[i] is true only when request i was filled
  // whole; a request that failed, ended early or was never run is false, and the caller reads
  // it again on its own, which gives the failure its usual error. `done` has the requests' size.
  void read(int fd, std::span<const Request> requests, std::span<bool> done);

 private:
  struct Ring;
  explicit ReadBatch(std::unique_ptr<Ring> ring);
  std::unique_ptr<Ring> ring_;
};

}  // namespace sas7bdat
