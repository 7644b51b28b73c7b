#include "read_batch.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace sas7bdat {

// The three shared areas of a ring: the submission queue (indices into the entry array), the
// completion queue and the submission entries. The kernel and this process both write the
// queue heads and tails; they are read and written with acquire and release ordering.
struct ReadBatch::Ring {
  int fd = -1;
  void* sq_area = MAP_FAILED;
  std::size_t sq_bytes = 0;
  void* cq_area = MAP_FAILED;  // the same as sq_area when the kernel maps both in one
  std::size_t cq_bytes = 0;
  void* sqe_area = MAP_FAILED;
  std::size_t sqe_bytes = 0;

  unsigned* sq_head = nullptr;
  unsigned* sq_tail = nullptr;
  unsigned sq_mask = 0;
  unsigned* sq_array = nullptr;
  io_uring_sqe* sqes = nullptr;
  unsigned* cq_head = nullptr;
  unsigned* cq_tail = nullptr;
  unsigned cq_mask = 0;
  io_uring_cqe* cqes = nullptr;

  ~Ring() {
    if (sqe_area != MAP_FAILED) ::munmap(sqe_area, sqe_bytes);
    if (cq_area != MAP_FAILED && cq_area != sq_area) ::munmap(cq_area, cq_bytes);
    if (sq_area != MAP_FAILED) ::munmap(sq_area, sq_bytes);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

unsigned load_acquire(unsigned* p) {
  return std::atomic_ref<unsigned>(*p).load(std::memory_order_acquire);
}

void store_release(unsigned* p, unsigned v) {
  std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release);
}

template <typename T>
T* at(void* area, unsigned offset) {
  return reinterpret_cast<T*>(static_cast<char*>(area) + offset);
}

int enter(int fd, unsigned to_submit, unsigned min_complete) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, to_submit, min_complete,
                                    IORING_ENTER_GETEVENTS, nullptr, 0));
}

}  // namespace

std::unique_ptr<ReadBatch> ReadBatch::create() {
  io_uring_params params;
  std::memset(&params, 0, sizeof params);
  auto ring = std::make_unique<Ring>();
  ring->fd = static_cast<int>(::syscall(__NR_io_uring_setup, kDepth, &params));
  if (ring->fd < 0) return nullptr;
  if (params.sq_entries < kDepth || params.cq_entries < kDepth) return nullptr;

  ring->sq_bytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  ring->cq_bytes = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single) ring->sq_bytes = ring->cq_bytes = std::max(ring->sq_bytes, ring->cq_bytes);
  ring->sq_area = ::mmap(nullptr, ring->sq_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                         ring->fd, IORING_OFF_SQ_RING);
  if (ring->sq_area == MAP_FAILED) return nullptr;
  ring->cq_area = single ? ring->sq_area
                         : ::mmap(nullptr, ring->cq_bytes, PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_POPULATE, ring->fd, IORING_OFF_CQ_RING);
  if (ring->cq_area == MAP_FAILED) return nullptr;
  ring->sqe_bytes = params.sq_entries * sizeof(io_uring_sqe);
  ring->sqe_area = ::mmap(nullptr, ring->sqe_bytes, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_POPULATE, ring->fd, IORING_OFF_SQES);
  if (ring->sqe_area == MAP_FAILED) return nullptr;

  ring->sq_head = at<unsigned>(ring->sq_area, params.sq_off.head);
  ring->sq_tail = at<unsigned>(ring->sq_area, params.sq_off.tail);
  ring->sq_mask = *at<unsigned>(ring->sq_area, params.sq_off.ring_mask);
  ring->sq_array = at<unsigned>(ring->sq_area, params.sq_off.array);
  ring->sqes = static_cast<io_uring_sqe*>(ring->sqe_area);
  ring->cq_head = at<unsigned>(ring->cq_area, params.cq_off.head);
  ring->cq_tail = at<unsigned>(ring->cq_area, params.cq_off.tail);
  ring->cq_mask = *at<unsigned>(ring->cq_area, params.cq_off.ring_mask);
  ring->cqes = at<io_uring_cqe>(ring->cq_area, params.cq_off.cqes);
  return std::unique_ptr<ReadBatch>(new ReadBatch(std::move(ring)));
}

ReadBatch::ReadBatch(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}

ReadBatch::~ReadBatch() = default;

void ReadBatch::read(int fd, std::span<const Request> requests, std::span<bool> done) {
  for (std::size_t i = 0; i < done.size(); ++i) done[i] = false;
  Ring& r = *ring_;
  for (std::size_t first = 0; first < requests.size() && first < done.size(); first += kDepth) {
    const auto count = static_cast<unsigned>(
        std::min<std::size_t>(kDepth, std::min(requests.size(), done.size()) - first));
    // The queue is empty between calls: every entry submitted before was also completed.
    unsigned tail = *r.sq_tail;
    for (unsigned k = 0; k < count; ++k) {
      const Request& q = requests[first + k];
      const unsigned slot = tail & r.sq_mask;
      io_uring_sqe& e = r.sqes[slot];
      std::memset(&e, 0, sizeof e);
      e.opcode = IORING_OP_READ;
      e.fd = fd;
      e.off = q.offset;
      e.addr = reinterpret_cast<std::uint64_t>(q.out.data());
      e.len = static_cast<std::uint32_t>(q.out.size());
      e.user_data = first + k;
      r.sq_array[slot] = slot;
      ++tail;
    }
    store_release(r.sq_tail, tail);

    // Submit and wait until every read of this round has completed: no read may still be in
    // flight into a caller's buffer when this returns. Only interruptions and a momentary lack
    // of kernel resources are waited out; any other failure leaves nothing in flight, since
    // the kernel then consumed no entry.
    unsigned submitted = 0;
    unsigned completed = 0;
    while (completed < count) {
      const int n = enter(r.fd, count - submitted, 1);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EBUSY) continue;
        if (submitted == completed) {
          // Entries the kernel never took would run with the next round: withdraw them.
          store_release(r.sq_tail, load_acquire(r.sq_head));
          return;
        }
        continue;
      }
      submitted += static_cast<unsigned>(n);
      unsigned head = *r.cq_head;
      const unsigned cq_tail = load_acquire(r.cq_tail);
      for (; head != cq_tail; ++head) {
        const io_uring_cqe& c = r.cqes[head & r.cq_mask];
        const std::uint64_t index = c.user_data;
        if (index < done.size()) {
          done[index] =
              c.res >= 0 && static_cast<std::uint64_t>(c.res) == requests[index].out.size();
        }
        ++completed;
      }
      store_release(r.cq_head, head);
    }
  }
}

}  // namespace sas7bdat
