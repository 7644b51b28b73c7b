// Operating-system file access for the reader: an owned read-only file handle, positioned reads
// that fill a buffer completely (interrupted reads retried), and a read-only whole-file mapping
// that keeps the file alive by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "error.h"

namespace sas7bdat {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), opened_size_(std::exchange(other.opened_size_, -1)) {}
  File& operator=(File&& other) noexcept;
  ~File();

  // Opens the path read-only; links are followed. Never waits for another process: a FIFO is
  // refused with an error saying so (a socket cannot be opened at all), and every other kind of
  // file, devices included, is opened in blocking mode as usual.
  [[nodiscard]] static IoResult<File> open(const std::string& path);

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  void close();

  // The file's length. For a regular file that open() made, the length open() saw: a data set
  // is read within the length it had when opened.
  [[nodiscard]] IoResult<std::uint64_t> size() const;
  // True when open() made this handle and found a regular file.
  [[nodiscard]] bool opened_regular() const { return opened_size_ >= 0; }
  // Reads exactly out.size() bytes at offset; an early end is "failed to fill whole buffer".
  [[nodiscard]] IoResult<void> read_exact_at(std::uint64_t offset,
                                             std::span<std::uint8_t> out) const;
  // Reads out.size() bytes at offset, or as many as there are before the end of the file;
  // gives how many it read.
  [[nodiscard]] IoResult<std::size_t> read_at_most(std::uint64_t offset,
                                                   std::span<std::uint8_t> out) const;

 private:
  int fd_ = -1;
  // The length open() saw of a regular file; -1 otherwise.
  std::int64_t opened_size_ = -1;
};

// Asks the kernel to back a fresh allocation that is about to be filled in one call: filling
// it page by page takes one fault per 4 KiB, which costs several times more, and scales poorly
// when many threads fault at once. Only a hint; small or unaligned ends are left to faults.
void prefault_for_writing(void* data, std::size_t bytes);

// Bytes left unspecified, lent by the calling thread: the buffers that opening and scanning fill
// by reads go back to the thread when they are done with, so that the next file on the thread
// (a corpus read by a pool of workers, say) costs no allocation, no zeroing and no fresh memory
// to back. A request that no buffer handed back can serve (they are lent already, or too
// small) is allocated as usual, and a buffer larger than a thread keeps is freed when done.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  explicit ScratchBuffer(std::size_t bytes) { reserve(bytes); }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer();

  // At least `bytes` bytes; a buffer that has to grow loses what it held.
  std::span<std::uint8_t> reserve(std::size_t bytes);
  [[nodiscard]] std::span<std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// A read-only mapping of a whole regular file, with a handle of its own on the same open file,
// so that it stays valid after the handle it was made from is closed. The length is fixed when
// it is made; an empty file gives an empty mapping.
//
// The reader never reads a data set's bytes through mapped addresses: a file that another
// process shrinks turns a touch of a page past its new end into SIGBUS, which no error value can
// catch, and a first touch of each mapped page costs page-table work that a read() does not. It
// reads them through `file()` with positioned reads instead, bounded by `size()`; a page that is
// no longer in the file is then an error like any other. So the file is mapped only when a
// caller asks for `bytes()`, on the first call: opening and scanning never map or unmap, which
// would also make threads of one process wait for each other.
class Mapping {
 public:
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // The file's bytes as mapped (made on the first call, with a sequential-access hint); empty
  // when the file is empty or the system makes no mapping.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const;
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const File& file() const { return file_; }

  // A mapping of the open file when it is a regular file whose length the address space can
  // hold; none otherwise, or when no handle of its own can be made (never an error).
  [[nodiscard]] static std::shared_ptr<const Mapping> map(const File& file);
  // The same, taking over the handle of `file` (left closed) instead of making one of its own;
  // when it gives none, `file` is left as it was.
  [[nodiscard]] static std::shared_ptr<const Mapping> take(File& file);

 private:
  Mapping(std::size_t size, File file) : size_(size), file_(std::move(file)) {}
  std::size_t size_ = 0;
  File file_;
  mutable std::once_flag mapped_;
  mutable const std::uint8_t* data_ = nullptr;
};

}  // namespace sas7bdat
