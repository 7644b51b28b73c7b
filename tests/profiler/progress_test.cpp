/*
 * Checks progress reporting at three levels: the byte and message texts, the shared counters and
 * the drawing. A ProgressContext holds counters that start_file_progress, end_file_progress and
 * finish_file_progress update from worker threads, while the span's position and message follow
 * them. render_bar_line lays out one line for a width, and ProgressDisplay redraws its spans on a
 * file descriptor, which the display tests read through a pipe. Each span gets a length and
 * message, then enter, then positions; leaving the display's scope draws a last frame with the
 * finish messages.
 */
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"
#include "progress_bar_line.h"

namespace profiler {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Below 1024 bytes the count prints in B; above that it is divided by 1024 up to TiB and printed
// with one decimal. The unit is picked before rounding, so 1048575 stays in KiB as 1024.0, and TiB
// is the top unit: 2^64 / 2^40 = 16777216.0.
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

// Label, files done/total, the active count, then bytes done/total in byte_text form.
TEST(ProgressTexts, Message) {
  EXPECT_EQ(progress_message(kStructureRunLabel, 3, 10, 5242880, 1073741824, 4),
            "profiling corpus structure 3/10 files, active 4, 5.0 MiB/1.0 GiB");
}

// With no files or bytes the span still gets length 1 and position 0, and all three counters start
// at zero.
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
  // The display on fd -1 hands out a span that records state but draws nothing.
  ProgressContext context;
  context.span = display.new_span();
  context.files_total = files_total;
  context.bytes_total = bytes_total;
  return context;
}

// Ten files of 100 bytes under a limit of four workers: each item marks itself active, records the
// highest active count seen, sleeps 2 ms so items overlap, then ends with its weight.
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
      // compare_exchange_weak reloads seen on failure, so the loop ends once peak is at least now.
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

  // complete_progress moves the bar to the byte total and sets the given finish message.
  complete_progress(context, kStructureFinishMessage);
  const auto done = context.span.snapshot();
  EXPECT_EQ(done->position, 1000U);
  EXPECT_EQ(done->finish_message, "structure profiling complete");
}

// finish_file_progress counts the file, adds only the part of its weight not yet reported (nothing
// when over-reported, so 150 stays 150), and decrements active; partly reported gives 40 + (100 -
// 40) = 100 with active going from 2 to 1. Shown figures are clamped: active 0 wraps the counter
// to kMax but shows 0, bytes past the total show the total, and kMax - 10 + 100 wraps the counter
// to 89 while position and text stay at kMax.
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
    // Each case builds the file state by hand, so the counters hold exactly the case's starting
    // values.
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

// A default context has a disabled span: counters still move, the snapshot is empty, and
// completing does nothing.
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

// The bar gets what is left after the 22 fixed columns, with filled cells rounded down: width 40
// gives 18 cells, half of them full, and 99% of 10 cells fills 9. A zero length, a position past
// the length and kMax over kMax all show a full bar at 100%. Hours may take three digits, a
// finished bar blanks the spinner, and a width too narrow cuts the line at that column.
TEST(ProgressBarLine, LaysOutTheLineForTheWidth) {
  struct Case {
    const char* name;
    std::uint64_t position;
    std::uint64_t length;
    std::chrono::seconds elapsed;
    bool finished;
    std::size_t width;
    const char* line;
  };
  // "⠁ m [01:02:03] [" and "] nnn%" take 22 columns; the bar gets the rest.
  const Case cases[] = {
      {"half", 50, 100, 3723s, false, 40, "⠁ m [01:02:03] [█████████░░░░░░░░░]  50%"},
      {"empty", 0, 100, 3723s, false, 30, "⠁ m [01:02:03] [░░░░░░░░]   0%"},
      {"rounds down", 99, 100, 3723s, false, 32, "⠁ m [01:02:03] [█████████░]  99%"},
      {"full and finished", 100, 100, 3723s, true, 30, "  m [01:02:03] [████████] 100%"},
      {"past the length", 500, 100, 3723s, false, 30, "⠁ m [01:02:03] [████████] 100%"},
      {"zero length is complete", 0, 0, 3723s, false, 30, "⠁ m [01:02:03] [████████] 100%"},
      {"largest figures", kMax, kMax, 3723s, false, 30, "⠁ m [01:02:03] [████████] 100%"},
      {"hours past 99", 1, 3, 360005s, false, 30, "⠁ m [100:00:05] [██░░░░░]  33%"},
      {"no room for the bar", 50, 100, 3723s, false, 22, "⠁ m [01:02:03] []  50%"},
      {"narrow terminal cuts the line", 50, 100, 3723s, false, 10, "⠁ m [01:02"},
      {"cut after the bar's opening", 50, 100, 3723s, false, 17, "⠁ m [01:02:03] []"},
      {"cut after the spinner", 50, 100, 3723s, false, 1, "⠁"},
      {"no columns", 50, 100, 3723s, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BarView view{.message = "m",
                       .position = c.position,
                       .length = c.length,
                       .elapsed = c.elapsed,
                       .finished = c.finished};
    const auto line = render_bar_line(view, c.width, false);
    EXPECT_EQ(line.text, c.line);
    // columns counts screen columns, not bytes: each bar cell is one column though several bytes.
    EXPECT_EQ(line.columns, c.width) << "the line fills the width";
  }
}

// Width 5 leaves three columns of message after the spinner and space; the cut falls between
// characters, so ünï is kept whole though it takes five bytes.
TEST(ProgressBarLine, LongMessagesAreCutBetweenCharacters) {
  const BarView view{.message = "ünïcode ✓ text", .position = 1, .length = 2};
  const auto line = render_bar_line(view, 5, false);
  EXPECT_EQ(line.text, "⠁ ünï");
  EXPECT_EQ(line.columns, 5U);
}

// With colour, the spinner, the filled cells and the empty cells are each wrapped in their own
// ANSI colour and a reset. These sequences take no columns, so width 26 still leaves 4 cells. The
// spinner frame is tick modulo 8, which is why tick 9 draws what tick 1 does, and a part with no
// cells writes no colour.
TEST(ProgressBarLine, ColoursAndSpinnerFrames) {
  struct Case {
    const char* name;
    std::uint64_t tick;
    std::uint64_t position;
    bool finished;
    std::size_t width;
    const char* line;
  };
  const Case cases[] = {
      {"frames cycle through eight", 9, 1, false, 26,
       "\x1b[32m⠂\x1b[0m m [00:00:00] [\x1b[36m██\x1b[0m\x1b[34m░░\x1b[0m]  50%"},
      {"first frame", 0, 1, false, 24,
       "\x1b[32m⠁\x1b[0m m [00:00:00] [\x1b[36m█\x1b[0m\x1b[34m░\x1b[0m]  50%"},
      {"last live frame", 7, 1, false, 22, "\x1b[32m⠈\x1b[0m m [00:00:00] []  50%"},
      {"finished spinner is blank but coloured", 3, 2, true, 24,
       "\x1b[32m \x1b[0m m [00:00:00] [\x1b[36m██\x1b[0m] 100%"},
      {"an empty part writes no colour", 5, 0, false, 24,
       "\x1b[32m⠠\x1b[0m m [00:00:00] [\x1b[34m░░\x1b[0m]   0%"},
      {"a line cut before the bar has no bar colours", 1, 1, false, 19,
       "\x1b[32m⠂\x1b[0m m [00:00:00] []  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BarView view{.message = "m",
                       .position = c.position,
                       .length = 2,
                       .tick = c.tick,
                       .finished = c.finished};
    EXPECT_EQ(render_bar_line(view, c.width, true).text, c.line);
  }
}

// A non-empty NO_COLOR turns colour off even over CLICOLOR_FORCE, and a CLICOLOR_FORCE other than
// 0 turns it on off a terminal. CLICOLOR=0 and TERM=dumb turn it off on one; otherwise colour
// follows whether output is a terminal.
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
  // A thread drains the read end into text_ as output arrives, so the pipe buffer keeps emptying
  // while the display writes.
  PipeReader() {
    EXPECT_EQ(::pipe(fds_.data()), 0);
    reader_ = std::thread([this] {
      std::array<char, 4096> buffer{};
      for (;;) {
        const auto n = ::read(fds_[0], buffer.data(), buffer.size());
        // read gives 0 once the write end is closed and all data is drained, or -1 on error; both
        // end the thread.
        if (n <= 0) break;
        text_.append(buffer.data(), static_cast<std::size_t>(n));
      }
    });
  }
  ~PipeReader() { finish(); }
  [[nodiscard]] int fd() const { return fds_[1]; }
  // Closing the write end is what lets the reader reach end of file. text_ is returned only after
  // the join, and setting fds_[1] to -1 makes the destructor's later call do nothing.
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

// Sleeping 60 ms at a 5 ms redraw interval lets several live frames be drawn before the position
// reaches the length; leaving the block destroys span and display, which draws the last frame.
TEST(ProgressDisplayTest, DrawsInPlaceAndLeavesTheFinishMessage) {
  PipeReader pipe;
  {
    const ProgressDisplay display(
        pipe.fd(), {.visible = true, .colour = false, .redraw_interval = 5ms, .width = 50});
    const auto span = display.new_span();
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
  // Each frame starts with a carriage return, so the text after the last one is the final frame:
  // the finished bar, showing the finish message in place of the live one.
  const BarView view{.message = "all done", .position = 10, .length = 10, .finished = true};
  EXPECT_EQ(last, render_bar_line(view, 50, false).text + "\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colour was asked for";
}

// Resetting first finishes it while second is still live. The final frame moves the cursor up one
// line, returns to the line start and redraws both bars, each followed by a line feed.
TEST(ProgressDisplayTest, BarsShareTheScreenOneLineEach) {
  PipeReader pipe;
  {
    const ProgressDisplay display(
        pipe.fd(), {.visible = true, .colour = false, .redraw_interval = 5ms, .width = 40});
    std::optional<ProgressSpan> first = display.new_span();
    first->set_length(4);
    first->set_position(1);
    first->set_message("first");
    first->set_finish_message("first done");
    first->enter();
    const auto second = display.new_span();
    second.set_length(4);
    second.set_message("second");
    second.enter();
    std::this_thread::sleep_for(30ms);
    first.reset();  // finished: keeps its line above the live bar
    second.set_position(4);
  }
  const auto& out = pipe.finish();
  // The last frame moves up to the first line and redraws both finished bars; an empty finish
  // message keeps the bar's message.
  const BarView first_view{.message = "first done", .position = 1, .length = 4, .finished = true};
  const BarView second_view{.message = "second", .position = 4, .length = 4, .finished = true};
  const std::string last_frame = "\x1b[1A\r" + render_bar_line(first_view, 40, false).text + "\n" +
                                 render_bar_line(second_view, 40, false).text + "\n";
  EXPECT_TRUE(out.ends_with(last_frame)) << out;
}

// A hidden display still keeps each span's state, as the snapshot shows, but writes nothing; a
// default-built span is disabled, accepts calls and has no snapshot.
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
