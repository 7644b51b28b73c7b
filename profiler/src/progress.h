// Progress of a corpus run: the run's shared atomic counters, the per-file steps that move them
// and the bar, and the message and byte texts the bar shows. The bar itself lives on the
// process-wide display (progress_display.h); with a disabled span the counters are still kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "progress_display.h"

namespace profiler {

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
// with the message of 0 files and bytes done, finish message "done", shown at once; and new
// counters at 0.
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
