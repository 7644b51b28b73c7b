// Opening a file never waits for another process: a FIFO is refused at once, while devices,
// also reached through links, open in blocking mode and read as any file does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>

#include "io.h"
#include "support/test_paths.h"

namespace sas7bdat {
namespace {

TEST(FileOpen, RefusesAFifoWithoutWaitingForAWriter) {
  const std::filesystem::path fifo = sastest::scratch_dir("file_open_fifo") / "pipe.sas7bdat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The open runs on another thread, so an open that blocks shows up as a timeout rather than
  // hanging the whole run.
  auto opening = std::async(std::launch::async, [&] { return File::open(fifo.native()); });
  if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // A writer releases the waiting open, so the test can end and report.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // The wait comes before FAIL because FAIL returns, and the destructor of a std::async future
    // would block on the same open anyway.
    opening.wait();
    if (writer >= 0) ::close(writer);
    FAIL() << "opening a FIFO waited for a writer";
  }
  const IoResult<File> opened = opening.get();
  ASSERT_FALSE(opened.has_value());
  // The message names the file kind and carries no path.
  EXPECT_EQ(opened.error().message, "is a FIFO, not a regular file");
}

TEST(FileOpen, DevicesAndLinksToThemReadInBlockingMode) {
  const std::filesystem::path dir = sastest::scratch_dir("file_open_devices");
  // These links are named like data files, so the kind check has to follow them to the device.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.sas7bdat");
  std::filesystem::create_symlink("/dev/null", dir / "null.sas7bdat");
  for (const std::filesystem::path& path :
       {std::filesystem::path("/dev/zero"), dir / "zero.sas7bdat"}) {
    SCOPED_TRACE(path);
    auto file = File::open(path.native());
    ASSERT_TRUE(file.has_value()) << file.error().message;
    // O_NONBLOCK must be clear on the open descriptor, so device reads wait for data instead of
    // returning short.
    EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_NONBLOCK, 0);
    std::array<std::uint8_t, 16> bytes;
    // The buffer is filled with 0xFF so that an all-zero result proves the read wrote every byte.
    bytes.fill(0xFF);
    ASSERT_TRUE(file->read_exact_at(0, bytes).has_value());
    const std::array<std::uint8_t, 16> zeros{};
    EXPECT_EQ(bytes, zeros);
  }
  auto null = File::open((dir / "null.sas7bdat").native());
  ASSERT_TRUE(null.has_value()) << null.error().message;
  std::array<std::uint8_t, 4> bytes{};
  // /dev/null gives end of file at once, and a 4-byte read that gets nothing must come back as an
  // error, not a short success.
  const auto read = null->read_exact_at(0, bytes);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, kFailedToFillWholeBuffer);
}

TEST(FileOpen, OpenFailuresKeepTheSystemText) {
  const std::filesystem::path dir = sastest::scratch_dir("file_open_failures");
  const auto missing = File::open((dir / "missing.sas7bdat").native());
  ASSERT_FALSE(missing.has_value());
  // The message is the system's text for the failure, with no path added.
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace sas7bdat
