/*
 * Keeps every bar of a display in rows on one descriptor and redraws them on a background thread
 * started on demand. A Bar gets a row when first entered; the thread draws all rows each redraw
 * interval, advancing the live spinners, moves the cursor back up to the first row of the previous
 * frame and pads shorter lines with spaces. A destroyed Bar leaves its last line frozen in its
 * row; once all rows are frozen the final frame ends with a newline, the rows are cleared and the
 * thread leaves its loop. ProgressSpan setters change bar fields under state_mutex, and the
 * process-wide display is created once for stderr.
 */
#include "progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "format/numbers.h"
#include "progress_bar_line.h"

namespace profiler {

ColourEnvironment ColourEnvironment::from_process() {
  const auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return {read("NO_COLOR"), read("CLICOLOR"), read("CLICOLOR_FORCE"), read("TERM")};
}

// NO_COLOR, when non-empty, wins over all; CLICOLOR_FORCE, non-empty and not "0", turns colour on
// even off a terminal; otherwise colour needs a terminal, TERM other than "dumb" and CLICOLOR
// other than "0".
bool colour_wanted(bool terminal, const ColourEnvironment& environment) {
  const auto non_empty = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (non_empty(environment.no_color)) return false;
  if (non_empty(environment.clicolor_force) && *environment.clicolor_force != "0") return true;
  if (!terminal) return false;
  if (environment.term && *environment.term == "dumb") return false;
  return !(environment.clicolor && *environment.clicolor == "0");
}

namespace detail {

class DisplayCore {
 public:
  DisplayCore(int fd, DisplaySettings settings) : fd_(fd), settings_(settings) {}
  DisplayCore(const DisplayCore&) = delete;
  DisplayCore& operator=(const DisplayCore&) = delete;
  ~DisplayCore();

  void show(Bar& bar);
  // Called while `bar` is being destroyed: its last line stays on screen.
  void close(Bar& bar);

  // Guards every field of every Bar of this display and the rows below.
  std::mutex state_mutex;

 private:
  // A row keeps its place in the frame after its bar is gone, so finished lines stay where they
  // were drawn.
  struct Row {
    Bar* bar = nullptr;  // null once finished
    BarLine frozen;      // the finished bar's last line
  };

  void run();
  // Writes one frame of all rows; `tick` advances the live bars' spinners.
  void draw(bool tick);
  [[nodiscard]] std::size_t width() const;
  [[nodiscard]] BarLine render_line(const Bar& bar, bool finished) const;
  [[nodiscard]] bool has_live_rows() const {
    return std::ranges::any_of(rows_, [](const Row& row) { return row.bar != nullptr; });
  }

  const int fd_;
  const DisplaySettings settings_;
  // Serialises frames on the descriptor; always taken before state_mutex.
  std::mutex output_mutex_;
  // The cursor-up count and the padding of the next frame come from this.
  std::vector<std::size_t> drawn_widths_;  // per line of the last frame; under output_mutex_
  bool broken_ = false;                    // a write failed; under output_mutex_

  std::condition_variable wake_;
  std::vector<Row> rows_;  // under state_mutex
  bool running_ = false;   // under state_mutex
  bool stopping_ = false;  // under state_mutex
  std::thread thread_;     // under state_mutex
};

// Each bar holds the core by shared pointer, so the core outlives every bar that may still call
// close on it.
struct Bar {
  explicit Bar(std::shared_ptr<DisplayCore> owner) : core(std::move(owner)) {}
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;
  ~Bar() { core->close(*this); }

  std::shared_ptr<DisplayCore> core;
  // Guarded by core->state_mutex.
  std::string message;
  std::string finish_message;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::uint64_t tick = 0;
  bool shown = false;
  // Set at construction, so the elapsed time counts from new_span, not from enter.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

namespace {

// Loops over partial writes and retries on EINTR; any other write error gives false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// stopping_ is set under the lock so the thread's wait predicate sees it; the thread is woken and
// joined before the members it uses go away.
DisplayCore::~DisplayCore() {
  {
    std::lock_guard lock(state_mutex);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t DisplayCore::width() const {
  // Order: a fixed width from the settings, then the terminal's own width, then COLUMNS when it is
  // wholly a number from 1 to 9999, else 80. It is looked up on each render, so a resized terminal
  // is followed.
  if (settings_.width != 0) return settings_.width;
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    std::size_t value = 0;
    const std::string_view text(columns);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc{} && end == text.data() + text.size() && value > 0 && value < 10000) {
      return value;
    }
  }
  return 80;
}

BarLine DisplayCore::render_line(const Bar& bar, bool finished) const {
  BarView view;
  // A finished bar shows its finish message unless that is empty.
  view.message = finished && !bar.finish_message.empty() ? bar.finish_message : bar.message;
  view.position = bar.position;
  view.length = bar.length;
  view.elapsed = std::chrono::steady_clock::now() - bar.started;
  view.tick = bar.tick;
  view.finished = finished;
  return render_bar_line(view, width(), settings_.colour);
}

void DisplayCore::show(Bar& bar) {
  std::lock_guard lock(state_mutex);
  // A second enter does nothing; on an invisible display the bar is marked shown but gets no row.
  if (bar.shown) return;
  bar.shown = true;
  if (!settings_.visible) return;
  rows_.push_back({&bar, {}});
  // A running thread picks up the new row in its next frame.
  if (running_) return;
  // A thread that stopped has left its loop for good once it cleared running_; joining it
  // cannot wait for this lock.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void DisplayCore::close(Bar& bar) {
  {
    std::lock_guard lock(state_mutex);
    // A bar that never got a row has nothing to freeze.
    auto row = std::ranges::find(rows_, &bar, &Row::bar);
    if (row == rows_.end()) return;
    // Rendered while the bar is still whole, under the lock that guards its fields.
    row->frozen = render_line(bar, true);
    row->bar = nullptr;
  }
  wake_.notify_all();
  // draw takes output_mutex_ before state_mutex, so it runs only after state_mutex is released
  // here, keeping the lock order.
  draw(false);
}

void DisplayCore::run() {
  for (;;) {
    // Drawing before the wait shows a new row at once.
    draw(true);
    std::unique_lock lock(state_mutex);
    const auto done = [this] { return stopping_ || !has_live_rows(); };
    wake_.wait_for(lock, settings_.redraw_interval, done);
    // running_ is cleared under the same lock that show reads it with, so show starts a new thread
    // for any row added after this.
    if (done()) {
      running_ = false;
      return;
    }
  }
}

void DisplayCore::draw(bool tick) {
  std::lock_guard output(output_mutex_);
  // After a failed write nothing more is written to the descriptor.
  if (broken_) return;
  std::vector<BarLine> lines;
  bool all_finished = true;
  {
    std::lock_guard lock(state_mutex);
    if (rows_.empty()) return;
    lines.reserve(rows_.size());
    for (auto& row : rows_) {
      if (row.bar == nullptr) {
        lines.push_back(row.frozen);
        continue;
      }
      all_finished = false;
      if (tick) ++row.bar->tick;
      lines.push_back(render_line(*row.bar, false));
    }
    // Cleared rows make the next draw return at once, and the thread's predicate then ends its
    // loop.
    if (all_finished) rows_.clear();
  }

  std::string frame;
  // The cursor rests on the last line of the previous frame; with 3 lines drawn, ESC[2A returns to
  // the first.
  if (drawn_widths_.size() > 1) {
    frame += "\x1b[";
    append_unsigned(frame, drawn_widths_.size() - 1);
    frame += 'A';
  }
  frame += '\r';
  std::vector<std::size_t> widths;
  widths.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) frame += '\n';
    frame += lines[i].text;
    // Blank out what a longer earlier line left behind; plain spaces work on any terminal.
    const auto shown = lines[i].columns;
    if (i < drawn_widths_.size() && drawn_widths_[i] > shown) {
      frame.append(drawn_widths_[i] - shown, ' ');
    }
    widths.push_back(shown);
  }
  // The closing newline and the empty widths make the next frame start below, with nothing to move
  // up over.
  if (all_finished) {
    frame += '\n';
    widths.clear();
  }
  drawn_widths_ = std::move(widths);
  if (!write_all(fd_, frame)) broken_ = true;
}

}  // namespace detail

ProgressDisplay::ProgressDisplay(int fd, DisplaySettings settings)
    : core_(std::make_shared<detail::DisplayCore>(fd, settings)) {}

ProgressDisplay::~ProgressDisplay() = default;

ProgressSpan ProgressDisplay::new_span() const {
  // Every span gets its own Bar that shares this core.
  return ProgressSpan(std::make_shared<detail::Bar>(core_));
}

void ProgressSpan::set_length(std::uint64_t length) const {
  // A default span has no bar and is disabled; every setter then does nothing.
  if (!bar_) return;
  std::lock_guard lock(bar_->core->state_mutex);
  bar_->length = length;
}

void ProgressSpan::set_position(std::uint64_t position) const {
  if (!bar_) return;
  std::lock_guard lock(bar_->core->state_mutex);
  bar_->position = position;
}

void ProgressSpan::set_message(std::string message) const {
  if (!bar_) return;
  std::lock_guard lock(bar_->core->state_mutex);
  bar_->message = std::move(message);
}

void ProgressSpan::set_finish_message(std::string message) const {
  if (!bar_) return;
  std::lock_guard lock(bar_->core->state_mutex);
  bar_->finish_message = std::move(message);
}

void ProgressSpan::enter() const {
  if (bar_) bar_->core->show(*bar_);
}

std::optional<ProgressSpan::Snapshot> ProgressSpan::snapshot() const {
  if (!bar_) return std::nullopt;
  std::lock_guard lock(bar_->core->state_mutex);
  return Snapshot{bar_->message, bar_->finish_message, bar_->position, bar_->length, bar_->shown};
}

namespace {

// Created once and not deleted, so the reference process_display returns stays valid for the rest
// of the process.
const ProgressDisplay* g_display = nullptr;
std::once_flag g_display_once;

}  // namespace

void init_logging() {
  std::call_once(g_display_once, [] {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    DisplaySettings settings;
    // Bars are drawn only when stderr is a terminal.
    settings.visible = terminal;
    settings.colour = colour_wanted(terminal, ColourEnvironment::from_process());
    g_display = new ProgressDisplay(STDERR_FILENO, settings);
  });
}

const ProgressDisplay& process_display() {
  // The first call sets the display up, whichever of the two functions comes first.
  init_logging();
  return *g_display;
}

}  // namespace profiler
