#include "read_batch.h"

#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace sas7bdat {

struct ReadBatch::Ring {
  io_uring ring{};
  ~Ring() { io_uring_queue_exit(&ring); }
};

ReadBatch::ReadBatch() {
  auto ring = std::make_unique<Ring>();
  if (io_uring_queue_init(kDepth, &ring->ring, 0) == 0) ring_ = ring.release();
}

ReadBatch::~ReadBatch() { delete ring_; }

ReadBatch* ReadBatch::for_this_thread() {
  thread_local std::unique_ptr<ReadBatch> batch(new ReadBatch());
  return batch->ring_ != nullptr ? batch.get() : nullptr;
}

void ReadBatch::read(int fd, std::span<const Request> requests, std::span<bool> done) {
  std::fill(done.begin(), done.end(), false);
  const std::size_t total = std::min(requests.size(), done.size());
  for (std::size_t first = 0; first < total && ring_ != nullptr; first += kDepth) {
    io_uring& r = ring_->ring;
    const auto count = static_cast<unsigned>(std::min<std::size_t>(kDepth, total - first));
    // The queue is empty between calls: every entry submitted before was also completed.
    for (unsigned k = 0; k < count; ++k) {
      const Request& q = requests[first + k];
      io_uring_sqe* e = io_uring_get_sqe(&r);
      io_uring_prep_read(e, fd, q.out.data(), static_cast<unsigned>(q.out.size()), q.offset);
      io_uring_sqe_set_data64(e, first + k);
    }
    // Submit and wait until every read of this round has completed: no read may still be in
    // flight into a caller's buffer when this returns. Interruptions and a momentary lack of
    // kernel resources are waited out. After any other failure nothing more is submitted, the
    // reads in flight are waited for, and the ring is given up: entries the kernel did not take
    // would otherwise run with a later round. The callers then read on their own.
    unsigned submitted = 0;
    unsigned completed = 0;
    bool usable = true;
    while (completed < count) {
      if (usable && submitted < count) {
        const int n = io_uring_submit_and_wait(&r, 1);
        if (n >= 0) {
          submitted += static_cast<unsigned>(n);
        } else if (n != -EINTR && n != -EAGAIN && n != -EBUSY) {
          usable = false;
        }
      } else if (completed < submitted) {
        io_uring_cqe* cqe = nullptr;
        (void)io_uring_wait_cqe(&r, &cqe);
      } else {
        break;
      }
      io_uring_cqe* cqe = nullptr;
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_for_each_cqe(&r, head, cqe) {
        const std::uint64_t index = io_uring_cqe_get_data64(cqe);
        if (index < done.size()) {
          done[index] =
              cqe->res >= 0 && static_cast<std::uint64_t>(cqe->res) == requests[index].out.size();
        }
        ++seen;
      }
      io_uring_cq_advance(&r, seen);
      completed += seen;
    }
    if (!usable) {
      delete ring_;
      ring_ = nullptr;
      return;
    }
  }
}

}  // namespace sas7bdat
