// Progress display of a corpus run: one process-wide, thread-safe progress bar per run on
// standard error, drawn only when standard error is a terminal and redrawn at a bounded rate by a
// thread of its own; the run's shared atomic counters and the message and byte texts. Nothing
// here writes to standard output, and a disabled span turns every bar operation into a no-op.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace profiler {

inline constexpr std::string_view kProgressTemplate =
    "{spinner:.green} {msg} [{elapsed_precise}] [{wide_bar:.cyan/blue}] {percent:>3}%";
inline constexpr std::string_view kInitialFinishMessage = "done";
inline constexpr std::string_view kStructureRunLabel = "profiling corpus structure";
inline constexpr std::string_view kScanRunLabel = "profiling corpus scans";
inline constexpr std::string_view kStructureFinishMessage = "structure profiling complete";
inline constexpr std::string_view kScanFinishMessage = "scan profiling complete";

// A byte count in binary units: "1023 B", "1.0 KiB", "1.5 KiB", "1024.0 KiB", "1.0 MiB", ...
// up to "TiB", with one digit after the decimal point.
[[nodiscard]] std::string byte_text(std::uint64_t bytes);

// "{label} {files_done}/{files_total} files, active {active}, {bytes_done}/{bytes_total}" with
// both byte figures as byte texts.
[[nodiscard]] std::string progress_message(std::string_view label, std::uint64_t files_done,
                                           std::uint64_t files_total, std::uint64_t bytes_done,
                                           std::uint64_t bytes_total, std::uint64_t active);

// ---------------------------------------------------------------------------------------------
// Bar style and rendering

// What one bar line shows at one moment.
struct BarView {
  std::string_view message;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t tick = 0;  // spinner frame
  bool finished = false;   // the spinner shows its final (blank) frame
};

// A parsed bar template. Literal text is copied; "{{" and "}}" are literal braces; a field is
// {key} or {key:[<^>][width][.style...][/style...]} with the keys spinner, msg, elapsed_precise
// (HH:MM:SS), wide_bar (takes the rest of the line), bar (default 20 columns), percent, pos and
// len. The first style list colours a field (for a bar: its filled part), the one after '/' the
// empty part of a bar. Style words: black, red, green, yellow, blue, magenta, cyan, white, bold,
// dim, italic, underlined.
class ProgressStyle {
 public:
  // The style a bar has before any is set: "{wide_bar} {pos}/{len}".
  ProgressStyle();
  // The error text names what is wrong in the template.
  [[nodiscard]] static std::expected<ProgressStyle, std::string> from_template(
      std::string_view text);

  // One line at most `width` columns wide (longer lines are cut at the end), with ANSI colour
  // sequences only when `colour` is set.
  [[nodiscard]] std::string render(const BarView& view, std::size_t width, bool colour) const;

  enum class Field : std::uint8_t {
    Literal,
    Spinner,
    Message,
    ElapsedPrecise,
    WideBar,
    Bar,
    Percent,
    Position,
    Length,
  };
  struct Segment {
    Field field = Field::Literal;
    std::string text;  // the literal text
    char align = '<';
    std::size_t width = 0;  // 0: as wide as the content
    std::string style;      // SGR parameters ("32", "36;1"), empty for none
    std::string alt_style;  // for a bar: its empty part
  };

 private:
  std::vector<Segment> segments_;
};

// ---------------------------------------------------------------------------------------------
// Display and spans

// The environment facts that decide whether a terminal gets colour.
struct ColourEnvironment {
  std::optional<std::string> no_color = std::nullopt;
  std::optional<std::string> clicolor = std::nullopt;
  std::optional<std::string> clicolor_force = std::nullopt;
  std::optional<std::string> term = std::nullopt;

  [[nodiscard]] static ColourEnvironment from_process();
};

// Colour is off when NO_COLOR is set to a non-empty value; otherwise on when CLICOLOR_FORCE is
// set to a non-empty value other than "0"; otherwise on only for a terminal whose TERM is not
// "dumb" and with CLICOLOR not "0".
[[nodiscard]] bool colour_wanted(bool terminal, const ColourEnvironment& environment);

struct DisplaySettings {
  bool visible = false;  // false: bars keep their state but nothing is ever written
  bool colour = false;
  std::chrono::milliseconds redraw_interval{66};
  std::size_t width = 0;  // 0: the terminal's width, else 80 columns
};

namespace detail {
class DisplayCore;
struct Bar;
}  // namespace detail

class ProgressSpan;

// A draw target: the live bars, one line each, redrawn in place on one file descriptor. A
// finished bar keeps its last line (with its finish message); when every shown bar is finished
// the cursor moves below them.
class ProgressDisplay {
 public:
  ProgressDisplay(int fd, DisplaySettings settings);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  ~ProgressDisplay();

  // A new bar of this display: length 0, position 0, default style, empty messages, not shown.
  [[nodiscard]] ProgressSpan new_span() const;

 private:
  std::shared_ptr<detail::DisplayCore> core_;
};

// Handle of one bar; copies share it. A default-constructed span is disabled: every operation
// does nothing. When the last copy is released the bar finishes: it is drawn one last time with
// its finish message in place of its message and stays on its line. All operations are safe
// from any thread and never draw themselves.
class ProgressSpan {
 public:
  ProgressSpan() = default;

  [[nodiscard]] bool is_disabled() const { return bar_ == nullptr; }
  void set_style(ProgressStyle style) const;
  void set_length(std::uint64_t length) const;
  void set_position(std::uint64_t position) const;
  void set_message(std::string message) const;
  void set_finish_message(std::string message) const;
  // The bar is shown from its first entry on. Leaving the span changes nothing on screen.
  void enter() const;

  struct Snapshot {
    std::string message;
    std::string finish_message;
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    bool shown = false;
  };
  // The bar's current state; empty for a disabled span.
  [[nodiscard]] std::optional<Snapshot> snapshot() const;

 private:
  friend class ProgressDisplay;
  explicit ProgressSpan(std::shared_ptr<detail::Bar> bar) : bar_(std::move(bar)) {}
  std::shared_ptr<detail::Bar> bar_;
};

// Sets up the process-wide display on standard error: visible only when standard error is a
// terminal, coloured as colour_wanted says. Later calls do nothing.
void init_logging();

// ---------------------------------------------------------------------------------------------
// Run counters

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The progress of one run, shared by all its workers. Copies share the span and the counters.
// A default-constructed context has a disabled span and its own counters at 0.
struct ProgressContext {
  ProgressSpan span;
  SharedCounter files_done = std::make_shared<std::atomic<std::uint64_t>>(0);
  SharedCounter bytes_done = std::make_shared<std::atomic<std::uint64_t>>(0);
  SharedCounter active = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t files_total = 0;
  std::uint64_t bytes_total = 0;
};

// One file's progress in a scan run: the bytes of the file already added to `bytes_done` while
// it was being scanned, so that finishing it adds only the rest of its weight.
struct FileProgress {
  ProgressContext progress;
  std::string run_label;
  SharedCounter reported_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t weight = 0;
  std::uint64_t step = 0;
};

// A new bar on the process-wide display (set up on first use), of length max(bytes_total, 1),
// with the bar template, the message of 0 files and bytes done, finish message "done", shown at
// once; and new counters at 0.
[[nodiscard]] ProgressContext progress_span(std::string_view label, std::uint64_t files_total,
                                            std::uint64_t bytes_total);

// A file starts: `active` + 1 and the message shows the current counters with the new active.
void start_file_progress(const ProgressContext& context, std::string_view label);

// Adds `bytes` to `bytes_done` in one atomic addition and returns the figure to show: the new
// sum (2^64 - 1 when it overflows), at most the byte total.
std::uint64_t add_done_bytes(const ProgressContext& context, std::uint64_t bytes);

// A file ends and `bytes` of it are added: `files_done` + 1, `bytes_done` + bytes, `active` - 1,
// each one atomic read-modify-write. The bar moves to the new byte figure (saturating, at most
// the byte total) and the message shows the figures this call produced (active never below 0).
void end_file_progress(const ProgressContext& context, std::string_view label, std::uint64_t bytes);

// A scan file ends: as end_file_progress with the part of its weight not yet reported.
void finish_file_progress(const FileProgress& file);

// Ends a run: the bar goes to its full length, gets `finish_message` and is finished when this
// was the last holder of its span.
void complete_progress(ProgressContext context, std::string_view finish_message);

}  // namespace profiler
