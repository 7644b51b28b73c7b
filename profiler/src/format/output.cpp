#include "format/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace profiler {

namespace {

std::string os_error_text(int code) { return std::system_category().message(code); }

// Writes all bytes to fd, retrying interrupted and partial writes.
WriteResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int open_retrying(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

WriteResult check_output_path(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return {};
    // No O_CREAT, no O_TRUNC: the file stays as it is; a directory fails as its write would.
    const int fd = open_retrying(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    ::close(fd);
    return {};
  }
  if (errno != ENOENT) return std::unexpected(os_error_text(errno));
  const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  if (fd < 0) {
    // A dangling link (or a file made meanwhile): creating through it is left to the write.
    if (errno == EEXIST) return {};
    return std::unexpected(os_error_text(errno));
  }
  ::close(fd);
  ::unlink(path.c_str());
  return {};
}

}  // namespace

WriteResult check_output_paths(std::span<const std::filesystem::path> paths) {
  for (const std::filesystem::path& path : paths) {
    if (auto writable = check_output_path(path); !writable) return writable;
  }
  return {};
}

WriteResult write_to_stdout(std::string_view bytes) {
  // Anything the process left in the stdio buffer goes first, so the order of output holds.
  if (std::fflush(stdout) != 0) return std::unexpected(os_error_text(errno));
  return write_all(STDOUT_FILENO, bytes);
}

WriteResult write_to_file(const std::filesystem::path& path, std::string_view bytes) {
  // An existing file is written over from its start and then cut to the new length, rather than
  // emptied when opened: emptying it makes the file system give back all its blocks and take new
  // ones, which can cost milliseconds, while overwriting keeps the blocks and the cut gives back
  // only those past the new end. A device or a FIFO cannot be cut and needs no cutting. A write
  // that fails leaves the file empty, never new bytes followed by what is left of the old ones.
  const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat info {};
  WriteResult written;
  if (::fstat(fd, &info) != 0) {
    written = std::unexpected(os_error_text(errno));
  } else {
    written = write_all(fd, bytes);
    const bool regular = S_ISREG(info.st_mode);
    const off_t length = written ? static_cast<off_t>(bytes.size()) : 0;
    if (regular && (!written || std::cmp_not_equal(info.st_size, bytes.size()))) {
      int rc;
      do {
        rc = ::ftruncate(fd, length);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0 && written) written = std::unexpected(os_error_text(errno));
    }
  }
  // A failed close can report a write that did not reach the file.
  if (::close(fd) != 0 && written && errno != EINTR) {
    return std::unexpected(os_error_text(errno));
  }
  return written;
}

WriteResult write_json_document(std::string_view document,
                                const std::optional<std::filesystem::path>& out) {
  if (out) return write_to_file(*out, document);
  if (auto ok = write_to_stdout(document); !ok) return ok;
  return write_all(STDOUT_FILENO, "\n");
}

WriteResult write_document(std::string_view document,
                           const std::optional<std::filesystem::path>& out) {
  if (out) return write_to_file(*out, document);
  return write_to_stdout(document);
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error_text(code));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace profiler
