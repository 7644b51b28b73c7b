#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

namespace profiler {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kMax - a ? kMax : a + b;
}

void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, 24> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  out.append(buffer.data(), end);
}

}  // namespace

std::string byte_text(std::uint64_t bytes) {
  std::string out;
  if (bytes < 1024) {
    append_decimal(out, bytes);
    out += " B";
    return out;
  }
  static constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  std::array<char, 64> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed, 1)
                       .ptr;
  out.append(buffer.data(), end);
  out += ' ';
  out += kUnits[unit];
  return out;
}

std::string progress_message(std::string_view label, std::uint64_t files_done,
                             std::uint64_t files_total, std::uint64_t bytes_done,
                             std::uint64_t bytes_total, std::uint64_t active) {
  std::string out(label);
  out += ' ';
  append_decimal(out, files_done);
  out += '/';
  append_decimal(out, files_total);
  out += " files, active ";
  append_decimal(out, active);
  out += ", ";
  out += byte_text(bytes_done);
  out += '/';
  out += byte_text(bytes_total);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Style

namespace {

// Spinner frames; the last one is shown once the bar is finished.
constexpr std::array<std::string_view, 9> kSpinnerFrames = {"⠁", "⠂", "⠄", "⡀", "⢀",
                                                            "⠠", "⠐", "⠈", " "};
constexpr std::string_view kBarFilled = "█";
constexpr std::string_view kBarEmpty = "░";
constexpr std::size_t kDefaultBarWidth = 20;
constexpr std::size_t kMaxFieldWidth = 1000;

struct FieldName {
  std::string_view name;
  ProgressStyle::Field field;
};
constexpr std::array<FieldName, 8> kFieldNames = {{
    {"spinner", ProgressStyle::Field::Spinner},
    {"msg", ProgressStyle::Field::Message},
    {"elapsed_precise", ProgressStyle::Field::ElapsedPrecise},
    {"wide_bar", ProgressStyle::Field::WideBar},
    {"bar", ProgressStyle::Field::Bar},
    {"percent", ProgressStyle::Field::Percent},
    {"pos", ProgressStyle::Field::Position},
    {"len", ProgressStyle::Field::Length},
}};

struct StyleWord {
  std::string_view name;
  std::string_view code;
};
constexpr std::array<StyleWord, 12> kStyleWords = {{
    {"black", "30"},
    {"red", "31"},
    {"green", "32"},
    {"yellow", "33"},
    {"blue", "34"},
    {"magenta", "35"},
    {"cyan", "36"},
    {"white", "37"},
    {"bold", "1"},
    {"dim", "2"},
    {"italic", "3"},
    {"underlined", "4"},
}};

// "green.bold" -> "32;1".
std::expected<std::string, std::string> parse_style_words(std::string_view words) {
  std::string codes;
  while (!words.empty()) {
    const auto dot = words.find('.');
    const auto word = words.substr(0, dot);
    words = dot == std::string_view::npos ? std::string_view{} : words.substr(dot + 1);
    if (word.empty()) continue;
    const auto found = std::ranges::find(kStyleWords, word, &StyleWord::name);
    if (found == kStyleWords.end()) {
      return std::unexpected("unknown style \"" + std::string(word) + "\" in progress template");
    }
    if (!codes.empty()) codes += ';';
    codes += found->code;
  }
  return codes;
}

std::expected<ProgressStyle::Segment, std::string> parse_field(std::string_view body) {
  ProgressStyle::Segment segment;
  const auto colon = body.find(':');
  const auto key = body.substr(0, colon);
  const auto found = std::ranges::find(kFieldNames, key, &FieldName::name);
  if (found == kFieldNames.end()) {
    return std::unexpected("unknown key \"" + std::string(key) + "\" in progress template");
  }
  segment.field = found->field;
  if (colon == std::string_view::npos) return segment;

  auto spec = body.substr(colon + 1);
  if (!spec.empty() && (spec.front() == '<' || spec.front() == '^' || spec.front() == '>')) {
    segment.align = spec.front();
    spec.remove_prefix(1);
  }
  std::size_t digits = 0;
  while (digits < spec.size() && spec[digits] >= '0' && spec[digits] <= '9') {
    segment.width = segment.width * 10 + static_cast<std::size_t>(spec[digits] - '0');
    if (segment.width > kMaxFieldWidth) {
      return std::unexpected("field width too large in progress template");
    }
    ++digits;
  }
  spec.remove_prefix(digits);
  if (spec.empty()) return segment;
  if (spec.front() != '.' && spec.front() != '/') {
    return std::unexpected("bad format of key \"" + std::string(key) + "\" in progress template");
  }
  const auto slash = spec.find('/');
  auto style = parse_style_words(spec.substr(0, slash));
  if (!style) return std::unexpected(style.error());
  segment.style = std::move(*style);
  if (slash != std::string_view::npos) {
    auto alt = parse_style_words(spec.substr(slash + 1));
    if (!alt) return std::unexpected(alt.error());
    segment.alt_style = std::move(*alt);
  }
  return segment;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Terminal columns of plain text: one per code point (the texts drawn here hold no wide
// characters).
std::size_t columns_of(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return !is_continuation(c); }));
}

// Columns of a rendered line, skipping the ANSI sequences it may hold.
std::size_t visible_columns(std::string_view line) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
      continue;
    }
    if (!is_continuation(line[i])) ++count;
  }
  return count;
}

// The longest prefix of at most `limit` columns.
std::string_view cut_to_columns(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == limit) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string aligned(std::string text, char align, std::size_t width) {
  const auto have = columns_of(text);
  if (have >= width) return text;
  const auto pad = width - have;
  const auto left = align == '>' ? pad : align == '^' ? pad / 2 : 0;
  return std::string(left, ' ') + text + std::string(pad - left, ' ');
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

std::string elapsed_precise(std::chrono::nanoseconds elapsed) {
  const auto seconds = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  std::array<char, 48> buffer{};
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
  const auto share = static_cast<unsigned __int128>(position) * cells / length;
  return static_cast<std::uint64_t>(std::min<unsigned __int128>(share, cells));
}

}  // namespace

namespace {

ProgressStyle::Segment literal_segment(std::string text) {
  ProgressStyle::Segment segment;
  segment.text = std::move(text);
  return segment;
}

ProgressStyle::Segment field_segment(ProgressStyle::Field field) {
  ProgressStyle::Segment segment;
  segment.field = field;
  return segment;
}

}  // namespace

ProgressStyle::ProgressStyle() {
  segments_ = {field_segment(Field::WideBar), literal_segment(" "), field_segment(Field::Position),
               literal_segment("/"), field_segment(Field::Length)};
}

std::expected<ProgressStyle, std::string> ProgressStyle::from_template(std::string_view text) {
  ProgressStyle style;
  style.segments_.clear();
  std::string literal;
  const auto flush_literal = [&] {
    if (!literal.empty()) style.segments_.push_back(literal_segment(literal));
    literal.clear();
  };
  bool has_wide = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      literal += c;
      i += 2;
      continue;
    }
    if (c == '}') return std::unexpected("unmatched '}' in progress template");
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    const auto close = text.find('}', i);
    if (close == std::string_view::npos) {
      return std::unexpected("unclosed '{' in progress template");
    }
    auto segment = parse_field(text.substr(i + 1, close - i - 1));
    if (!segment) return std::unexpected(segment.error());
    if (segment->field == Field::WideBar) {
      if (has_wide) return std::unexpected("more than one wide_bar in progress template");
      has_wide = true;
    }
    flush_literal();
    style.segments_.push_back(std::move(*segment));
    i = close + 1;
  }
  flush_literal();
  return style;
}

std::string ProgressStyle::render(const BarView& view, std::size_t width, bool colour) const {
  struct Piece {
    std::string text;
    std::string_view style;
  };
  std::vector<Piece> pieces;
  pieces.reserve(segments_.size() + 2);
  std::optional<std::size_t> wide_at;
  std::size_t used = 0;

  const auto add_bar = [&](const Segment& segment, std::size_t cells) {
    const auto filled = static_cast<std::size_t>(filled_cells(view.position, view.length, cells));
    pieces.push_back({repeated(kBarFilled, filled), segment.style});
    pieces.push_back({repeated(kBarEmpty, cells - filled), segment.alt_style});
  };

  for (const auto& segment : segments_) {
    std::string text;
    switch (segment.field) {
      case Field::Literal:
        text = segment.text;
        break;
      case Field::Spinner:
        text = kSpinnerFrames[view.finished ? kSpinnerFrames.size() - 1
                                            : view.tick % (kSpinnerFrames.size() - 1)];
        break;
      case Field::Message:
        text = view.message;
        break;
      case Field::ElapsedPrecise:
        text = elapsed_precise(view.elapsed);
        break;
      case Field::Percent:
        append_decimal(text, filled_cells(view.position, view.length, 100));
        break;
      case Field::Position:
        append_decimal(text, view.position);
        break;
      case Field::Length:
        append_decimal(text, view.length);
        break;
      case Field::Bar:
        add_bar(segment, segment.width == 0 ? kDefaultBarWidth : segment.width);
        used += columns_of(pieces[pieces.size() - 2].text) + columns_of(pieces.back().text);
        continue;
      case Field::WideBar:
        wide_at = pieces.size();
        pieces.push_back({});
        pieces.push_back({});
        continue;
    }
    text = aligned(std::move(text), segment.align, segment.width);
    used += columns_of(text);
    pieces.push_back({std::move(text), segment.style});
  }

  if (wide_at) {
    const auto& segment = *std::ranges::find(segments_, Field::WideBar, &Segment::field);
    const std::size_t cells = width > used ? width - used : 0;
    const auto filled = static_cast<std::size_t>(filled_cells(view.position, view.length, cells));
    pieces[*wide_at] = {repeated(kBarFilled, filled), segment.style};
    pieces[*wide_at + 1] = {repeated(kBarEmpty, cells - filled), segment.alt_style};
  }

  std::string line;
  std::size_t budget = width;
  for (const auto& piece : pieces) {
    if (budget == 0) break;
    const auto text = cut_to_columns(piece.text, budget);
    if (text.empty()) continue;
    budget -= columns_of(text);
    if (colour && !piece.style.empty()) {
      line += "\x1b[";
      line += piece.style;
      line += 'm';
      line += text;
      line += "\x1b[0m";
    } else {
      line += text;
    }
  }
  return line;
}

// ---------------------------------------------------------------------------------------------
// Display

ColourEnvironment ColourEnvironment::from_process() {
  const auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return {read("NO_COLOR"), read("CLICOLOR"), read("CLICOLOR_FORCE"), read("TERM")};
}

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
  struct Row {
    Bar* bar = nullptr;  // null once finished
    std::string frozen;  // the finished bar's last line
  };

  void run();
  // Writes one frame of all rows; `tick` advances the live bars' spinners.
  void draw(bool tick);
  [[nodiscard]] std::size_t width() const;
  [[nodiscard]] std::string render_line(const Bar& bar, bool finished) const;
  [[nodiscard]] bool has_live_rows() const {
    return std::ranges::any_of(rows_, [](const Row& row) { return row.bar != nullptr; });
  }

  const int fd_;
  const DisplaySettings settings_;
  // Serialises frames on the descriptor; always taken before state_mutex.
  std::mutex output_mutex_;
  std::vector<std::size_t> drawn_widths_;  // per line of the last frame; under output_mutex_
  bool broken_ = false;                    // a write failed; under output_mutex_

  std::condition_variable wake_;
  std::vector<Row> rows_;  // under state_mutex
  bool running_ = false;   // under state_mutex
  bool stopping_ = false;  // under state_mutex
  std::thread thread_;     // under state_mutex
};

struct Bar {
  explicit Bar(std::shared_ptr<DisplayCore> owner) : core(std::move(owner)) {}
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;
  ~Bar() { core->close(*this); }

  std::shared_ptr<DisplayCore> core;
  // Guarded by core->state_mutex.
  ProgressStyle style;
  std::string message;
  std::string finish_message;
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::uint64_t tick = 0;
  bool shown = false;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

namespace {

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

DisplayCore::~DisplayCore() {
  {
    std::lock_guard lock(state_mutex);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t DisplayCore::width() const {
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

std::string DisplayCore::render_line(const Bar& bar, bool finished) const {
  BarView view;
  view.message = finished && !bar.finish_message.empty() ? bar.finish_message : bar.message;
  view.position = bar.position;
  view.length = bar.length;
  view.elapsed = std::chrono::steady_clock::now() - bar.started;
  view.tick = bar.tick;
  view.finished = finished;
  return bar.style.render(view, width(), settings_.colour);
}

void DisplayCore::show(Bar& bar) {
  std::lock_guard lock(state_mutex);
  if (bar.shown) return;
  bar.shown = true;
  if (!settings_.visible) return;
  rows_.push_back({&bar, {}});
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
    auto row = std::ranges::find(rows_, &bar, &Row::bar);
    if (row == rows_.end()) return;
    row->frozen = render_line(bar, true);
    row->bar = nullptr;
  }
  wake_.notify_all();
  draw(false);
}

void DisplayCore::run() {
  for (;;) {
    draw(true);
    std::unique_lock lock(state_mutex);
    const auto done = [this] { return stopping_ || !has_live_rows(); };
    wake_.wait_for(lock, settings_.redraw_interval, done);
    if (done()) {
      running_ = false;
      return;
    }
  }
}

void DisplayCore::draw(bool tick) {
  std::lock_guard output(output_mutex_);
  if (broken_) return;
  std::vector<std::string> lines;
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
    if (all_finished) rows_.clear();
  }

  std::string frame;
  if (drawn_widths_.size() > 1) {
    frame += "\x1b[";
    append_decimal(frame, drawn_widths_.size() - 1);
    frame += 'A';
  }
  frame += '\r';
  std::vector<std::size_t> widths;
  widths.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) frame += '\n';
    frame += lines[i];
    // Blank out what a longer earlier line left behind; plain spaces work on any terminal.
    const auto shown = visible_columns(lines[i]);
    if (i < drawn_widths_.size() && drawn_widths_[i] > shown) {
      frame.append(drawn_widths_[i] - shown, ' ');
    }
    widths.push_back(shown);
  }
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
  return ProgressSpan(std::make_shared<detail::Bar>(core_));
}

void ProgressSpan::set_style(ProgressStyle style) const {
  if (!bar_) return;
  std::lock_guard lock(bar_->core->state_mutex);
  bar_->style = std::move(style);
}

void ProgressSpan::set_length(std::uint64_t length) const {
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

// The process-wide display; never destroyed, so that a bar still alive while the process exits
// never meets a destroyed display.
const ProgressDisplay* g_display = nullptr;
std::once_flag g_display_once;

}  // namespace

void init_logging() {
  std::call_once(g_display_once, [] {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    DisplaySettings settings;
    settings.visible = terminal;
    settings.colour = colour_wanted(terminal, ColourEnvironment::from_process());
    g_display = new ProgressDisplay(STDERR_FILENO, settings);
  });
}

// ---------------------------------------------------------------------------------------------
// Run counters

ProgressContext progress_span(std::string_view label, std::uint64_t files_total,
                              std::uint64_t bytes_total) {
  init_logging();
  ProgressContext context;
  context.files_total = files_total;
  context.bytes_total = bytes_total;
  context.span = g_display->new_span();
  static const auto style = ProgressStyle::from_template(kProgressTemplate);
  assert(style.has_value() && "progress template");
  if (style) context.span.set_style(*style);
  context.span.set_length(std::max<std::uint64_t>(bytes_total, 1));
  context.span.set_message(progress_message(label, 0, files_total, 0, bytes_total, 0));
  context.span.set_finish_message(std::string(kInitialFinishMessage));
  context.span.enter();
  return context;
}

void start_file_progress(const ProgressContext& context, std::string_view label) {
  const std::uint64_t active = context.active->fetch_add(1) + 1;
  if (context.span.is_disabled()) return;
  context.span.set_message(progress_message(label, context.files_done->load(), context.files_total,
                                            context.bytes_done->load(), context.bytes_total,
                                            active));
}

std::uint64_t add_done_bytes(const ProgressContext& context, std::uint64_t bytes) {
  const std::uint64_t before = context.bytes_done->fetch_add(bytes);
  return std::min(saturating_add(before, bytes), context.bytes_total);
}

void end_file_progress(const ProgressContext& context, std::string_view label,
                       std::uint64_t bytes) {
  const std::uint64_t files = context.files_done->fetch_add(1) + 1;
  const std::uint64_t shown_bytes = add_done_bytes(context, bytes);
  const std::uint64_t active_before = context.active->fetch_sub(1);
  const std::uint64_t shown_active = active_before == 0 ? 0 : active_before - 1;
  if (context.span.is_disabled()) return;
  context.span.set_position(shown_bytes);
  context.span.set_message(progress_message(label, files, context.files_total, shown_bytes,
                                            context.bytes_total, shown_active));
}

void finish_file_progress(const FileProgress& file) {
  const std::uint64_t reported = file.reported_bytes->load();
  const std::uint64_t rest = reported >= file.weight ? 0 : file.weight - reported;
  end_file_progress(file.progress, file.run_label, rest);
}

void complete_progress(ProgressContext context, std::string_view finish_message) {
  context.span.set_position(std::max<std::uint64_t>(context.bytes_total, 1));
  context.span.set_finish_message(std::string(finish_message));
}

}  // namespace profiler
