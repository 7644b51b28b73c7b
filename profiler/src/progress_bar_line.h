// The one layout of a progress bar line, cut to the terminal's width:
//
//   ⠁ {message} [HH:MM:SS] [█████░░░░░]  50%
//
// a spinner, the message, the elapsed time, a bar that takes whatever columns the rest leaves,
// and the percentage right-aligned in three columns. With colour the spinner is green, the
// bar's filled part cyan and its empty part blue; nothing else is coloured.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace profiler {

// What one bar line shows at one moment.
struct BarView {
  std::string_view message;
  std::uint64_t position = 0;
  std::uint64_t length = 0;  // 0 counts as complete
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t tick = 0;  // spinner frame
  bool finished = false;   // the spinner shows its final (blank) frame
};

struct BarLine {
  std::string text;         // with ANSI colour sequences when colour was asked for
  std::size_t columns = 0;  // terminal columns the text takes, at most the width
};

// The line at most `width` columns wide: a longer line is cut at the end, never inside a
// character, and a part cut away entirely writes nothing, not even its colour. The bar and the
// percentage are rounded down; a position past the length shows as complete.
[[nodiscard]] BarLine render_bar_line(const BarView& view, std::size_t width, bool colour);

}  // namespace profiler
