// The peer row: a data set parsed by Debian's ReadStat library with handlers that only count,
// which is what a user's C reader costs at the least. ReadStat is linked by the benchmarks
// alone; the library and the programs never use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace sasbench {

struct PeerCount {
  bool ok = false;
  std::string error;            // ReadStat's message when not ok
  std::int64_t row_count = -1;  // as its metadata handler reports it
  std::uint64_t rows = 0;       // one past the largest row index handed to the value handler
  std::uint64_t values = 0;     // calls of the value handler
  std::int64_t columns = -1;    // variables, as its metadata handler reports them
};

// Parses `path` with ReadStat: every value is handed to a handler that counts it.
[[nodiscard]] PeerCount readstat_count(const std::filesystem::path& path);

// Parses only the metadata of `path` (a row limit of one row), for the corpus comparison.
[[nodiscard]] PeerCount readstat_metadata(const std::filesystem::path& path);

}  // namespace sasbench
