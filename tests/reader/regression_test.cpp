// Replays every input a fuzz target once failed on (tests/data/regression/TARGET/*) through that
// target's own body, so a fixed fault stays fixed; the sanitizer build of the tests makes the
// replay as strict as the fuzzer was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../../fuzz/harness.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegression, EveryKeptInputRunsCleanly) {
  const std::map<std::string, std::function<void(std::span<const std::uint8_t>)>> targets = {
      {"dataset", sasfuzz::run_dataset},
      {"decompress", sasfuzz::run_decompress},
      {"text", sasfuzz::run_text},
      {"csv", sasfuzz::run_csv},
  };
  const fs::path root = sastest::source_dir() / "tests" / "data" / "regression";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  std::size_t replayed = 0;
  for (const auto& folder : fs::directory_iterator(root)) {
    if (!folder.is_directory()) continue;
    const auto target = targets.find(folder.path().filename().string());
    ASSERT_NE(target, targets.end()) << "no fuzz target named " << folder.path().filename();
    for (const auto& input : fs::directory_iterator(folder.path())) {
      SCOPED_TRACE(input.path().string());
      const std::vector<std::uint8_t> bytes = read_bytes(input.path());
      target->second(bytes);
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
