#include "support/test_paths.h"

#include <unistd.h>

#include <string>

namespace sastest {

std::filesystem::path corpus_dir() {
  std::filesystem::path p = SASGAUGE_CORPUS_DIR;
  std::error_code ec;
  if (std::filesystem::is_regular_file(p / "manifest.tsv", ec)) return p;
  return {};
}

std::filesystem::path source_dir() { return SASGAUGE_SOURCE_DIR; }
std::filesystem::path binary_dir() { return SASGAUGE_BINARY_DIR; }

std::filesystem::path scratch_dir(const std::string& name) {
  // One folder per process: CTest runs the tests of one binary as parallel processes, and a
  // shared folder would let one test delete another's files.
  auto p = binary_dir() / "scratch" / std::to_string(::getpid()) / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace sastest
