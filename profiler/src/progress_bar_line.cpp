/*
 * Renders one bar line from a BarView. The fixed pieces (spinner, message, elapsed time, brackets,
 * percentage) are measured first, and the bar gets whatever columns they leave. LineWriter then
 * appends every piece in order against a shrinking column budget, cutting the last one that fits
 * and wrapping coloured pieces in SGR sequences. Columns are counted as UTF-8 code points.
 */
#include "progress_bar_line.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <utility>

#include "format/numbers.h"

namespace profiler {

namespace {

// Spinner frames; the last one is shown once the bar is finished.
constexpr std::array<std::string_view, 9> kSpinnerFrames = {"⠁", "⠂", "⠄", "⡀", "⢀",
                                                            "⠠", "⠐", "⠈", " "};
constexpr std::string_view kBarFilled = "█";
constexpr std::string_view kBarEmpty = "░";
constexpr std::size_t kPercentColumns = 3;

// SGR parameters of the coloured parts.
constexpr std::string_view kSpinnerColour = "32";  // green
constexpr std::string_view kFilledColour = "36";   // cyan
constexpr std::string_view kEmptyColour = "34";    // blue

// UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts code points, so
// "█" (three bytes) is one column.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Terminal columns of plain text: one per code point (the texts drawn here hold no wide
// characters).
std::size_t columns_of(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return !is_continuation(c); }));
}

// The longest prefix of at most `limit` columns.
std::string_view cut_to_columns(std::string_view text, std::size_t limit) {
  // Returns the text up to the lead byte of the (limit + 1)-th code point, so a multibyte
  // character is never split; a limit of 0 gives an empty view.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == limit) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// HH:MM:SS; the hours take more digits past 99.
std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  // A negative duration counts as 0 seconds.
  const auto seconds = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  std::array<char, 48> buffer{};
  // E.g. 3725 s gives "01:02:05" and 360000 s gives "100:00:00"; 48 bytes hold even the 20 digits
  // of the largest hour count.
  const int n = std::snprintf(buffer.data(), buffer.size(), "%02llu:%02llu:%02llu",
                              static_cast<unsigned long long>(seconds / 3600),
                              static_cast<unsigned long long>(seconds / 60 % 60),
                              static_cast<unsigned long long>(seconds % 60));
  return std::string(buffer.data(), static_cast<std::size_t>(std::max(0, n)));
}

// Share of `cells` that `position` of `length` covers, rounded down and at most `cells`; a
// length of 0 counts as complete.
std::uint64_t filled_cells(std::uint64_t position, std::uint64_t length, std::uint64_t cells) {
  if (length == 0) return cells;
  // The 128-bit product cannot overflow, e.g. position 2^63 with 100 cells.
  const auto share = static_cast<unsigned __int128>(position) * cells / length;
  // A position past the length would give more than `cells`; the cap shows it as full.
  return static_cast<std::uint64_t>(std::min<unsigned __int128>(share, cells));
}

struct Piece {
  std::string_view text;
  std::string_view colour = {};  // SGR parameters, empty for none
};

std::size_t columns_of(std::span<const Piece> pieces) {
  std::size_t columns = 0;
  for (const auto& piece : pieces) columns += columns_of(piece.text);
  return columns;
}

// Appends pieces while columns remain.
class LineWriter {
 public:
  // The budget starts at the full width and shrinks by each piece's columns.
  LineWriter(std::size_t width, bool colour) : budget_(width), colour_(colour) {}

  void add(const Piece& piece) {
    const auto text = cut_to_columns(piece.text, budget_);
    // A piece cut away entirely adds nothing, not even its colour sequences.
    if (text.empty()) return;
    line_.columns += columns_of(text);
    budget_ -= columns_of(text);
    // Each coloured piece ends with a reset, so colour never runs into the next piece.
    if (colour_ && !piece.colour.empty()) {
      line_.text += "\x1b[";
      line_.text += piece.colour;
      line_.text += 'm';
      line_.text += text;
      line_.text += "\x1b[0m";
    } else {
      line_.text += text;
    }
  }
  void add_all(std::span<const Piece> pieces) {
    for (const auto& piece : pieces) add(piece);
  }

  [[nodiscard]] BarLine take() && { return std::move(line_); }

 private:
  BarLine line_;
  std::size_t budget_;
  bool colour_;
};

}  // namespace

BarLine render_bar_line(const BarView& view, std::size_t width, bool colour) {
  // A live bar cycles through the first eight frames (tick 9 gives the second frame); a finished
  // one shows the ninth, blank frame.
  const auto spinner = kSpinnerFrames[view.finished ? kSpinnerFrames.size() - 1
                                                    : view.tick % (kSpinnerFrames.size() - 1)];
  const std::string elapsed = elapsed_text(view.elapsed);
  std::string digits;
  // The percentage is the same rounding with 100 cells, e.g. 1 of 3 gives 33.
  append_unsigned(digits, filled_cells(view.position, view.length, 100));
  const std::string percent =
      std::string(kPercentColumns - std::min(digits.size(), kPercentColumns), ' ') + digits;

  const std::array<Piece, 6> before_bar = {{
      {spinner, kSpinnerColour},
      {" "},
      {view.message},
      {" ["},
      {elapsed},
      {"] ["},
  }};
  const std::array<Piece, 3> after_bar = {{{"] "}, {percent}, {"%"}}};

  // E.g. width 80 with 50 columns of other pieces leaves 30 cells; position 1 of length 2 fills 15
  // of them.
  const std::size_t others = columns_of(before_bar) + columns_of(after_bar);
  // When the other pieces already fill the width, the bar gets no cells and LineWriter cuts the
  // rest.
  const std::size_t cells = width > others ? width - others : 0;
  const auto filled = static_cast<std::size_t>(filled_cells(view.position, view.length, cells));

  LineWriter line(width, colour);
  line.add_all(before_bar);
  // The repeated string is a temporary that lives until add returns, and add copies its text into
  // the line.
  line.add({repeated(kBarFilled, filled), kFilledColour});
  line.add({repeated(kBarEmpty, cells - filled), kEmptyColour});
  line.add_all(after_bar);
  return std::move(line).take();
}

}  // namespace profiler
