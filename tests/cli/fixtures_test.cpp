// The committed example data sets are exactly what the generator writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "format/output.h"
#include "support/run_program.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

// Every regular file under root, by path relative to it, with its bytes.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), root).string()] = *profiler::read_whole_file(entry.path());
  }
  return files;
}

TEST(ExampleFixtures, CommittedFilesEqualAFreshGeneration) {
  const fs::path out = sastest::scratch_dir("example_fixtures");
  const auto run = sastest::run_program(MAKE_FIXTURES_PATH, {out.string()});
  ASSERT_EQ(run.exit_status, 0) << run.err;

  const auto fresh = files_under(out);
  const auto committed = files_under(sastest::source_dir() / "fixtures" / "raw_data");
  ASSERT_GE(fresh.size(), 6u);
  std::size_t total = 0;
  for (const auto& [name, bytes] : fresh) {
    SCOPED_TRACE(name);
    const auto found = committed.find(name);
    ASSERT_NE(found, committed.end()) << "run scripts/make-fixtures.sh";
    EXPECT_TRUE(found->second == bytes) << "run scripts/make-fixtures.sh";
    total += bytes.size();
  }
  EXPECT_EQ(committed.size(), fresh.size());
  // Small enough to keep in the repository.
  EXPECT_LT(total, 300u * 1024u);
}

}  // namespace
