// map_pass FILE: maps the file and reads every byte of it once, as a process that scans a
// mapped file can do at best; the whole-process reference of the mapped scans.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: map_pass FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  std::uint64_t sum = 0;
  if (size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    const auto* bytes = static_cast<const unsigned char*>(map);
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
      std::uint64_t w[4];
      std::memcpy(w, bytes + i, 32);
      sum += w[0] ^ w[1] ^ w[2] ^ w[3];
    }
    for (; i < size; ++i) sum += bytes[i];
    ::munmap(map, size);
  }
  ::close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(sum));
  return 0;
}
