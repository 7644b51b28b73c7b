// read_pass FILE: reads the file with read() into one reused 1 MiB buffer and sums its 64-bit
// words, as a process that scans a file through positioned reads can do at best; the
// whole-process reference of the buffered scans.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_pass FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> buffer(1u << 20);
  std::uint64_t sum = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      std::perror("read");
      return 1;
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, buffer.data() + i, 8);
      sum += w;
    }
    for (; i < size; ++i) sum += buffer[i];
  }
  ::close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(sum));
  return 0;
}
