#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"

namespace profiler {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ProgressTexts, ByteTexts) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // stays below 1024 KiB; rounded only when printed
      {1048576, "1.0 MiB"},
      {5242880, "5.0 MiB"},
      {1073741824, "1.0 GiB"},
      {1ULL << 40, "1.0 TiB"},
      {1ULL << 50, "1024.0 TiB"},
      {kMax, "16777216.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_text(c.bytes), c.text) << c.bytes;
}

TEST(ProgressTexts, Message) {
  EXPECT_EQ(progress_message(kStructureRunLabel, 3, 10, 5242880, 1073741824, 4),
            "profiling corpus structure 3/10 files, active 4, 5.0 MiB/1.0 GiB");
}

TEST(ProgressSpanTest, EmptyRunHasLengthOneAndZeroMessage) {
  const auto context = progress_span(kStructureRunLabel, 0, 0);
  const auto state = context.span.snapshot();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->length, 1U);
  EXPECT_EQ(state->position, 0U);
  EXPECT_EQ(state->message, "profiling corpus structure 0/0 files, active 0, 0 B/0 B");
  EXPECT_EQ(state->finish_message, "done");
  EXPECT_TRUE(state->shown);
  EXPECT_EQ(context.files_done->load() + context.bytes_done->load() + context.active->load(), 0U);
}

// A context whose bar is kept but never drawn.
ProgressContext hidden_context(const ProgressDisplay& display, std::uint64_t files_total,
                               std::uint64_t bytes_total) {
  ProgressContext context;
  context.span = display.new_span();
  context.files_total = files_total;
  context.bytes_total = bytes_total;
  return context;
}

TEST(ProgressCounters, TenFilesOnFourWorkers) {
  const ProgressDisplay display(-1, DisplaySettings{});
  const auto context = hidden_context(display, 10, 1000);
  const std::vector<std::uint64_t> weights(10, 100);
  std::atomic<std::uint64_t> peak_active{0};
  {
    WorkerLimit limit(4);
    const auto results = parallel_map(weights, [&](std::uint64_t weight) {
      start_file_progress(context, kStructureRunLabel);
      std::uint64_t seen = peak_active.load();
      const std::uint64_t now = context.active->load();
      while (now > seen && !peak_active.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      end_file_progress(context, kStructureRunLabel, weight);
      return weight;
    });
    EXPECT_EQ(results.size(), 10U);
  }
  EXPECT_EQ(context.files_done->load(), 10U);
  EXPECT_EQ(context.bytes_done->load(), 1000U);
  EXPECT_EQ(context.active->load(), 0U);
  EXPECT_LE(peak_active.load(), 4U);

  // Whatever order the last messages arrived in, the bar never passes the byte total.
  const auto state = context.span.snapshot();
  ASSERT_TRUE(state.has_value());
  EXPECT_LE(state->position, 1000U);
  EXPECT_TRUE(state->message.starts_with("profiling corpus structure ")) << state->message;

  complete_progress(context, kStructureFinishMessage);
  const auto done = context.span.snapshot();
  EXPECT_EQ(done->position, 1000U);
  EXPECT_EQ(done->finish_message, "structure profiling complete");
}

TEST(ProgressCounters, FinishFileProgressAddsTheUnreportedRest) {
  struct Case {
    const char* name;
    std::uint64_t weight;
    std::uint64_t reported;
    std::uint64_t bytes_before;
    std::uint64_t active_before;
    std::uint64_t bytes_total;
    std::uint64_t expect_bytes_done;
    std::uint64_t expect_active;  // the counter itself, which wraps
    std::uint64_t expect_position;
    const char* expect_message;
  };
  const Case cases[] = {
      {"nothing reported", 100, 0, 0, 1, 1000, 100, 0, 100,
       "profiling corpus scans 1/5 files, active 0, 100 B/1000 B"},
      {"partly reported", 100, 40, 40, 2, 1000, 100, 1, 100,
       "profiling corpus scans 1/5 files, active 1, 100 B/1000 B"},
      {"fully reported", 100, 100, 100, 1, 1000, 100, 0, 100,
       "profiling corpus scans 1/5 files, active 0, 100 B/1000 B"},
      {"over-reported", 100, 150, 150, 1, 1000, 150, 0, 150,
       "profiling corpus scans 1/5 files, active 0, 150 B/1000 B"},
      {"active already 0 shows 0", 100, 0, 0, 0, 1000, 100, kMax, 100,
       "profiling corpus scans 1/5 files, active 0, 100 B/1000 B"},
      {"shown bytes stop at the total", 100, 0, 950, 1, 1000, 1050, 0, 1000,
       "profiling corpus scans 1/5 files, active 0, 1000 B/1000 B"},
      {"shown bytes saturate", 100, 0, kMax - 10, 1, kMax, 89, 0, kMax,
       "profiling corpus scans 1/5 files, active 0, 16777216.0 TiB/16777216.0 TiB"},
  };
  const ProgressDisplay display(-1, DisplaySettings{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileProgress file;
    file.progress = hidden_context(display, 5, c.bytes_total);
    file.progress.bytes_done->store(c.bytes_before);
    file.progress.active->store(c.active_before);
    file.run_label = kScanRunLabel;
    file.reported_bytes->store(c.reported);
    file.weight = c.weight;
    finish_file_progress(file);
    EXPECT_EQ(file.progress.files_done->load(), 1U);
    EXPECT_EQ(file.progress.bytes_done->load(), c.expect_bytes_done);
    EXPECT_EQ(file.progress.active->load(), c.expect_active);
    const auto state = file.progress.span.snapshot();
    EXPECT_EQ(state->position, c.expect_position);
    EXPECT_EQ(state->message, c.expect_message);
  }
}

TEST(ProgressCounters, DisabledSpanStillCounts) {
  ProgressContext context;  // disabled span
  context.files_total = 1;
  context.bytes_total = 7;
  start_file_progress(context, kStructureRunLabel);
  EXPECT_EQ(context.active->load(), 1U);
  end_file_progress(context, kStructureRunLabel, 7);
  EXPECT_EQ(context.files_done->load(), 1U);
  EXPECT_EQ(context.bytes_done->load(), 7U);
  EXPECT_EQ(context.active->load(), 0U);
  EXPECT_FALSE(context.span.snapshot().has_value());
  complete_progress(context, kStructureFinishMessage);  // no effect, no crash
}

TEST(ProgressStyleTest, RendersTheBarTemplate) {
  const auto style = ProgressStyle::from_template(kProgressTemplate);
  ASSERT_TRUE(style.has_value()) << style.error();
  BarView view;
  view.message = "m";
  view.position = 50;
  view.length = 100;
  view.elapsed = 3723s;

  struct Case {
    const char* name;
    std::uint64_t position;
    std::uint64_t length;
    bool finished;
    std::size_t width;
    const char* line;
  };
  // "⠁ m [01:02:03] [" and "] nnn%" take 22 columns; the bar gets the rest.
  const Case cases[] = {
      {"half", 50, 100, false, 40, "⠁ m [01:02:03] [█████████░░░░░░░░░]  50%"},
      {"empty", 0, 100, false, 30, "⠁ m [01:02:03] [░░░░░░░░]   0%"},
      {"rounds down", 99, 100, false, 32, "⠁ m [01:02:03] [█████████░]  99%"},
      {"full and finished", 100, 100, true, 30, "  m [01:02:03] [████████] 100%"},
      {"past the length", 500, 100, false, 30, "⠁ m [01:02:03] [████████] 100%"},
      {"zero length is complete", 0, 0, false, 30, "⠁ m [01:02:03] [████████] 100%"},
      {"no room for the bar", 50, 100, false, 22, "⠁ m [01:02:03] []  50%"},
      {"narrow terminal cuts the line", 50, 100, false, 10, "⠁ m [01:02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view.position = c.position;
    view.length = c.length;
    view.finished = c.finished;
    EXPECT_EQ(style->render(view, c.width, false), c.line);
  }
}

TEST(ProgressStyleTest, ColoursAndSpinnerFrames) {
  const auto style = ProgressStyle::from_template(kProgressTemplate);
  ASSERT_TRUE(style.has_value());
  BarView view;
  view.message = "m";
  view.position = 1;
  view.length = 2;
  view.tick = 9;  // frames cycle through eight
  EXPECT_EQ(style->render(view, 26, true),
            "\x1b[32m⠂\x1b[0m m [00:00:00] [\x1b[36m██\x1b[0m\x1b[34m░░\x1b[0m]  50%");
}

TEST(ProgressStyleTest, TemplateLanguage) {
  struct Case {
    const char* text;
    const char* line;  // nullptr: the template is rejected
  };
  const Case cases[] = {
      {"{{{pos}}} of {len:>5}", "{3} of    10"},
      {"[{bar:4}] {percent:<4}|", "[█░░░] 30  |"},
      {"{msg:^7.bold}|", "  abc  |"},
      {"{nope}", nullptr},
      {"{msg", nullptr},
      {"a } b", nullptr},
      {"{msg:.purple}", nullptr},
      {"{msg:>3x}", nullptr},
      {"{wide_bar} {wide_bar}", nullptr},
  };
  BarView view;
  view.message = "abc";
  view.position = 3;
  view.length = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto style = ProgressStyle::from_template(c.text);
    if (c.line == nullptr) {
      EXPECT_FALSE(style.has_value());
      continue;
    }
    ASSERT_TRUE(style.has_value()) << style.error();
    EXPECT_EQ(style->render(view, 80, false), c.line);
  }
}

TEST(ProgressDisplayTest, ColourFollowsTheEnvironment) {
  struct Case {
    const char* name;
    bool terminal;
    ColourEnvironment environment;
    bool colour;
  };
  const Case cases[] = {
      {"plain terminal", true, {}, true},
      {"not a terminal", false, {}, false},
      {"NO_COLOR", true, {.no_color = "1"}, false},
      {"empty NO_COLOR is ignored", true, {.no_color = ""}, true},
      {"NO_COLOR beats CLICOLOR_FORCE", true, {.no_color = "1", .clicolor_force = "1"}, false},
      {"CLICOLOR_FORCE off a terminal", false, {.clicolor_force = "1"}, true},
      {"CLICOLOR_FORCE=0", false, {.clicolor_force = "0"}, false},
      {"CLICOLOR=0", true, {.clicolor = "0"}, false},
      {"TERM=dumb", true, {.term = "dumb"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_wanted(c.terminal, c.environment), c.colour) << c.name;
  }
}

// Everything written to the write end of a pipe until it is closed.
class PipeReader {
 public:
  PipeReader() {
    EXPECT_EQ(::pipe(fds_.data()), 0);
    reader_ = std::thread([this] {
      std::array<char, 4096> buffer{};
      for (;;) {
        const auto n = ::read(fds_[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        text_.append(buffer.data(), static_cast<std::size_t>(n));
      }
    });
  }
  ~PipeReader() { finish(); }
  [[nodiscard]] int fd() const { return fds_[1]; }
  const std::string& finish() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
      reader_.join();
      ::close(fds_[0]);
    }
    return text_;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
  std::thread reader_;
  std::string text_;
};

TEST(ProgressDisplayTest, DrawsInPlaceAndLeavesTheFinishMessage) {
  PipeReader pipe;
  const auto style = *ProgressStyle::from_template(kProgressTemplate);
  {
    const ProgressDisplay display(
        pipe.fd(), {.visible = true, .colour = false, .redraw_interval = 5ms, .width = 50});
    const auto span = display.new_span();
    span.set_style(style);
    span.set_length(10);
    span.set_message("working");
    span.set_finish_message("all done");
    span.enter();
    std::this_thread::sleep_for(60ms);
    span.set_position(10);
  }
  const auto& out = pipe.finish();
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.find("working [00:00:00] ["), std::string::npos) << out;
  // The last frame is the finished bar on its own line, and nothing follows it.
  const auto last = out.substr(out.rfind('\r') + 1);
  BarView view;
  view.message = "all done";
  view.position = 10;
  view.length = 10;
  view.finished = true;
  EXPECT_EQ(last, style.render(view, 50, false) + "\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colour was asked for";
}

TEST(ProgressDisplayTest, HiddenDisplayAndDisabledSpanWriteNothing) {
  PipeReader pipe;
  {
    const ProgressDisplay display(pipe.fd(), {.visible = false});
    const auto span = display.new_span();
    span.set_message("quiet");
    span.enter();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(span.snapshot()->message, "quiet");

    const ProgressSpan disabled;
    EXPECT_TRUE(disabled.is_disabled());
    disabled.set_message("x");
    disabled.enter();
    EXPECT_FALSE(disabled.snapshot().has_value());
  }
  EXPECT_EQ(pipe.finish(), "");
}

}  // namespace
}  // namespace profiler
