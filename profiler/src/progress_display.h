// Terminal display of progress bars: the live bars, one line each, redrawn in place at a bounded
// rate by a thread of its own, and the process-wide display on standard error, drawn only when
// standard error is a terminal. Bar operations are safe from any thread, never draw themselves,
// and do nothing on a disabled span.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace profiler {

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

// A draw target: the live bars, one line each in the layout of render_bar_line, redrawn in place
// on one file descriptor. A finished bar keeps its last line (with its finish message); when
// every shown bar is finished the cursor moves below them.
class ProgressDisplay {
 public:
  ProgressDisplay(int fd, DisplaySettings settings);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  ~ProgressDisplay();

  // A new bar of this display: length 0, position 0, empty messages, not shown.
  [[nodiscard]] ProgressSpan new_span() const;

 private:
  std::shared_ptr<detail::DisplayCore> core_;
};

// Handle of one bar; copies share it. A default-constructed span is disabled: every operation
// does nothing. When the last copy is released the bar finishes: it is drawn one last time with
// its finish message in place of its message and stays on its line.
class ProgressSpan {
 public:
  ProgressSpan() = default;

  [[nodiscard]] bool is_disabled() const { return bar_ == nullptr; }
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

// The process-wide display, set up by init_logging if no call has done so yet. It is never
// destroyed, so that a bar still alive while the process exits never meets a destroyed display.
[[nodiscard]] const ProgressDisplay& process_display();

}  // namespace profiler
