// Real data sets damaged on purpose: a spread of the corpus files, each cut at its page
// boundaries and inside the header and with bits flipped at reproducible places, must give a
// ReaderError or rows, never a crash, a hang or a broken invariant (see fuzz/harness.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/harness.h"
#include "support/corpus.h"
#include "support/test_paths.h"

namespace {

// Files larger than this are left to the fuzz seeds; the count bounds the test's time.
constexpr std::uint64_t kMaxFileBytes = 512 * 1024;
constexpr std::size_t kMaxFiles = 40;
constexpr std::size_t kFlipsPerFile = 60;

TEST(DamagedCorpus, CutAndFlippedCorpusFilesGiveErrorsOrRows) {
  const auto corpus = sastest::corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "conformance corpus folder is absent";
  auto manifest = sastest::read_manifest(corpus);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();

  std::vector<const sastest::ManifestRow*> small;
  for (const auto& row : *manifest) {
    if (row.size_bytes <= kMaxFileBytes) small.push_back(&row);
  }
  std::sort(small.begin(), small.end(), [](auto* a, auto* b) { return a->path < b->path; });
  const std::size_t step = std::max<std::size_t>(1, small.size() / kMaxFiles);

  std::size_t files = 0, tried = 0;
  for (std::size_t i = 0; i < small.size() && files < kMaxFiles; i += step) {
    SCOPED_TRACE(small[i]->path);
    std::ifstream in(small[i]->file(corpus), std::ios::binary);
    const std::vector<std::uint8_t> image(std::istreambuf_iterator<char>(in), {});
    tried += sasfuzz::run_damaged(image, kFlipsPerFile);
    ++files;
  }
  EXPECT_GT(files, 0u);
  std::printf("damaged %zu variants of %zu corpus files\n", tried, files);
}

}  // namespace
