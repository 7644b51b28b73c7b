#include "io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

namespace sas7bdat {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    opened_size_ = std::exchange(other.opened_size_, -1);
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  opened_size_ = -1;
}

IoResult<File> File::open(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come. Once the
  // descriptor is known not to be one, blocking mode is restored, so devices read as usual (a
  // regular file reads the same in either mode).
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISFIFO(st.st_mode)) return std::unexpected(IoError{"is a FIFO, not a regular file"});
  if (S_ISREG(st.st_mode)) {
    file.opened_size_ = st.st_size;
    return file;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return file;
}

IoResult<std::uint64_t> File::size() const {
  if (opened_size_ >= 0) return static_cast<std::uint64_t>(opened_size_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::size_t> File::read_at_most(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::unexpected(IoError::from_errno(EINVAL));
    }
    ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

IoResult<void> File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  auto done = read_at_most(offset, out);
  if (!done) return std::unexpected(done.error());
  if (*done < out.size()) return std::unexpected(IoError::unexpected_eof());
  return {};
}

Mapping::~Mapping() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::span<const std::uint8_t> Mapping::bytes() const {
  std::call_once(mapped_, [this] {
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file_.fd(), 0);
    if (p == MAP_FAILED) return;
    ::madvise(p, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const std::uint8_t*>(p);
  });
  return data_ != nullptr ? std::span<const std::uint8_t>(data_, size_)
                          : std::span<const std::uint8_t>();
}

namespace {

// The length of the open file when it is a regular file that the address space can hold.
std::optional<std::size_t> mappable_size(const File& file) {
  std::uint64_t size = 0;
  if (file.opened_regular()) {
    size = *file.size();
  } else {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
      return std::nullopt;
    }
    size = static_cast<std::uint64_t>(st.st_size);
  }
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(size);
}

}  // namespace

std::shared_ptr<const Mapping> Mapping::map(const File& file) {
  const auto size = mappable_size(file);
  if (!size) return nullptr;
  File own(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (!own.is_open()) return nullptr;
  return std::shared_ptr<const Mapping>(new Mapping(*size, std::move(own)));
}

std::shared_ptr<const Mapping> Mapping::take(File& file) {
  const auto size = mappable_size(file);
  if (!size) return nullptr;
  return std::shared_ptr<const Mapping>(new Mapping(*size, std::move(file)));
}

namespace {

// What a thread keeps: a few buffers (a walk's run of pages, opening's page and window), none
// larger than about two runs of pages, so that a thread never holds more than a few MiB.
constexpr std::size_t kKeptBuffers = 4;
constexpr std::size_t kKeptBytes = std::size_t{2} << 20;

struct KeptBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

std::array<KeptBuffer, kKeptBuffers>& kept_buffers() {
  thread_local std::array<KeptBuffer, kKeptBuffers> kept;
  return kept;
}

}  // namespace

std::span<std::uint8_t> ScratchBuffer::reserve(std::size_t bytes) {
  if (size_ >= bytes) return this->bytes();
  // The smallest kept buffer that is large enough, else a new one; a smaller buffer held so far
  // goes back to the thread.
  KeptBuffer* best = nullptr;
  for (KeptBuffer& k : kept_buffers()) {
    if (k.data && k.size >= bytes && (best == nullptr || k.size < best->size)) best = &k;
  }
  ScratchBuffer old;
  old.data_ = std::move(data_);
  old.size_ = std::exchange(size_, 0);
  if (best != nullptr) {
    data_ = std::move(best->data);
    size_ = std::exchange(best->size, 0);
  } else {
    // Its bytes are unspecified until written: it needs no zeroing, only backing.
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    size_ = bytes;
    prefault_for_writing(data_.get(), size_);
  }
  return this->bytes();
}

ScratchBuffer::~ScratchBuffer() {
  if (!data_ || size_ > kKeptBytes) return;
  // Into a free place, else in place of the smallest kept buffer when this one is larger.
  KeptBuffer* place = nullptr;
  for (KeptBuffer& k : kept_buffers()) {
    if (!k.data) {
      place = &k;
      break;
    }
    if (k.size < size_ && (place == nullptr || k.size < place->size)) place = &k;
  }
  if (place == nullptr) return;
  place->data = std::move(data_);
  place->size = size_;
}

void prefault_for_writing(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::size_t kPage = 4096;
  if (bytes < 64 * kPage) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) / kPage * kPage;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / kPage * kPage;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace sas7bdat
