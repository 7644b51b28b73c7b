/*
 * Builds the texts a run's bar shows and moves the run's shared counters as files start and end.
 * progress_span makes a context with fresh counters and a span already entered on the process
 * display; start_file_progress, end_file_progress and finish_file_progress then change the atomic
 * counters first and touch the span only when it is enabled, so the counts stay right without a
 * bar. Each message is built from the figures that call's own atomic operations returned, so
 * concurrent workers may post them out of order. complete_progress moves the bar to its full
 * length at the end of a run.
 */
#include "progress.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "format/numbers.h"

namespace profiler {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // `b > kMax - a` is true exactly when `a + b` would wrap, e.g. a = kMax - 1, b = 5 gives kMax.
  return b > kMax - a ? kMax : a + b;
}

}  // namespace

std::string byte_text(std::uint64_t bytes) {
  std::string out;
  if (bytes < 1024) {
    append_unsigned(out, bytes);
    out += " B";
    return out;
  }
  static constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  // The first division happens before the loop, so KiB is the smallest unit once the byte form is
  // left behind.
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The unit is chosen before rounding: 1048575 bytes is 1023.999 KiB, stays in KiB and prints as
  // "1024.0 KiB". The loop stops at TiB, so 2^50 bytes gives "1024.0 TiB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  // At most 2^64 / 2^40 = 2^24 TiB, so the fixed text has at most eight integer digits and the
  // buffer is ample.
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
  append_unsigned(out, files_done);
  out += '/';
  append_unsigned(out, files_total);
  out += " files, active ";
  append_unsigned(out, active);
  out += ", ";
  out += byte_text(bytes_done);
  out += '/';
  out += byte_text(bytes_total);
  return out;
}

ProgressContext progress_span(std::string_view label, std::uint64_t files_total,
                              std::uint64_t bytes_total) {
  ProgressContext context;
  context.files_total = files_total;
  context.bytes_total = bytes_total;
  context.span = process_display().new_span();
  // A run of 0 bytes gets length 1 and so shows 0% until complete_progress sets the position to 1;
  // a length of 0 would show as complete at once.
  context.span.set_length(std::max<std::uint64_t>(bytes_total, 1));
  context.span.set_message(progress_message(label, 0, files_total, 0, bytes_total, 0));
  context.span.set_finish_message(std::string(kInitialFinishMessage));
  context.span.enter();
  return context;
}

void start_file_progress(const ProgressContext& context, std::string_view label) {
  // fetch_add returns the old value, so + 1 is this call's own figure; the count moves even when
  // the span is disabled.
  const std::uint64_t active = context.active->fetch_add(1) + 1;
  if (context.span.is_disabled()) return;
  // files_done and bytes_done are read separately, so other workers may have moved them between
  // the two loads.
  context.span.set_message(progress_message(label, context.files_done->load(), context.files_total,
                                            context.bytes_done->load(), context.bytes_total,
                                            active));
}

std::uint64_t add_done_bytes(const ProgressContext& context, std::uint64_t bytes) {
  const std::uint64_t before = context.bytes_done->fetch_add(bytes);
  // Only the shown figure is capped at the total; bytes_done itself may pass it.
  return std::min(saturating_add(before, bytes), context.bytes_total);
}

void end_file_progress(const ProgressContext& context, std::string_view label,
                       std::uint64_t bytes) {
  const std::uint64_t files = context.files_done->fetch_add(1) + 1;
  const std::uint64_t shown_bytes = add_done_bytes(context, bytes);
  const std::uint64_t active_before = context.active->fetch_sub(1);
  // If the counter was already 0 the message shows 0 rather than the wrapped unsigned value.
  const std::uint64_t shown_active = active_before == 0 ? 0 : active_before - 1;
  if (context.span.is_disabled()) return;
  context.span.set_position(shown_bytes);
  context.span.set_message(progress_message(label, files, context.files_total, shown_bytes,
                                            context.bytes_total, shown_active));
}

void finish_file_progress(const FileProgress& file) {
  const std::uint64_t reported = file.reported_bytes->load();
  // E.g. weight 100 with 60 reported adds 40; reports of 100 or more add 0.
  const std::uint64_t rest = reported >= file.weight ? 0 : file.weight - reported;
  end_file_progress(file.progress, file.run_label, rest);
}

void complete_progress(ProgressContext context, std::string_view finish_message) {
  // The same max(total, 1) as the length set in progress_span, so the bar reads 100%.
  context.span.set_position(std::max<std::uint64_t>(context.bytes_total, 1));
  context.span.set_finish_message(std::string(finish_message));
}

}  // namespace profiler
