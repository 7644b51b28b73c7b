#include "read_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "io.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace sas7bdat {
namespace {

TEST(ReadBatch, FillsWholeRequestsAndLeavesTheRestToTheCaller) {
  ReadBatch* batch = ReadBatch::for_this_thread();
  if (batch == nullptr) GTEST_SKIP() << "the kernel offers no batched reads here";
  // One reader per thread, kept for the thread's files.
  EXPECT_EQ(ReadBatch::for_this_thread(), batch);

  const auto path = sastest::scratch_dir("read_batch") / "bytes.bin";
  std::vector<std::uint8_t> content(100000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  sastest::write_file(path, content);
  auto file = File::open(path.string());
  ASSERT_TRUE(file.has_value());

  // More requests than one round holds, then the ones that cannot be filled whole: one
  // crossing the end, one starting at it, one far past it, one at an offset no file reaches.
  struct Expect {
    std::uint64_t offset;
    std::size_t length;
    bool whole;
  };
  std::vector<Expect> expects;
  for (std::uint64_t k = 0; k < ReadBatch::kDepth + 10; ++k)
    expects.push_back({k * 997, 300, true});
  expects.push_back({content.size() - 10, 20, false});
  expects.push_back({content.size(), 1, false});
  expects.push_back({1u << 30, 8, false});
  expects.push_back({~std::uint64_t{0} - 4, 4, false});
  expects.push_back({5, 0, true});

  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<ReadBatch::Request> requests;
  for (const auto& e : expects) buffers.emplace_back(e.length, 0xEE);
  for (std::size_t i = 0; i < expects.size(); ++i)
    requests.push_back({expects[i].offset, buffers[i]});
  auto done = std::make_unique<bool[]>(expects.size());
  batch->read(file->fd(), requests, std::span(done.get(), expects.size()));

  for (std::size_t i = 0; i < expects.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(done[i], expects[i].whole);
    if (expects[i].whole) {
      EXPECT_TRUE(std::equal(buffers[i].begin(), buffers[i].end(),
                             content.begin() + static_cast<std::ptrdiff_t>(expects[i].offset)));
    }
  }

  // The reader stays usable after failed requests.
  std::vector<std::uint8_t> again(16);
  const ReadBatch::Request one[] = {{40, again}};
  bool one_done = false;
  batch->read(file->fd(), one, std::span(&one_done, 1));
  EXPECT_TRUE(one_done);
  EXPECT_EQ(again[0], content[40]);
}

// The buffers a thread lends (on a thread of its own, which starts with none): one handed back
// serves the next request it is large enough for, and one still held is never lent again.
TEST(ScratchBuffer, LendsWhatTheThreadHandedBackAndNeverOneStillHeld) {
  std::thread([] {
    const std::uint8_t* first = nullptr;
    {
      ScratchBuffer a(1000);
      ASSERT_GE(a.bytes().size(), 1000u);
      first = a.bytes().data();
    }
    {
      ScratchBuffer b(500);
      EXPECT_EQ(b.bytes().data(), first);
      ScratchBuffer c(500);
      EXPECT_NE(c.bytes().data(), first);
      // Growing keeps at least what was asked for, and hands the smaller buffer back.
      EXPECT_GE(b.reserve(5000).size(), 5000u);
      ScratchBuffer d(800);
      EXPECT_EQ(d.bytes().data(), first);
    }
  }).join();
}

}  // namespace
}  // namespace sas7bdat
