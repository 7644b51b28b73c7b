// The reader's internal side of its errors: operating-system I/O failures before they are given
// a stage, their conversions into a ReaderError, and the guard that turns a failed allocation
// into an error value.
#pragma once

#include <sas7bdat/error.h>

#include <expected>
#include <new>
#include <stdexcept>
#include <string>

namespace sas7bdat {

// An operating-system I/O failure before it is given a stage: the system's text for an error
// code, or "failed to fill whole buffer" for a read that ended early.
struct IoError {
  std::string message;

  static IoError from_errno(int code);
  static IoError unexpected_eof();
  friend bool operator==(const IoError&, const IoError&) = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

inline constexpr const char* kFailedToFillWholeBuffer = "failed to fill whole buffer";

// Runs `run`, which returns a Result, and gives an allocation that fails inside it (in the
// reader or in a visitor) as out_of_memory(): the reader lets no exception out, and a file
// that needs more memory than there is fails alone.
template <typename Run>
[[nodiscard]] auto with_allocation_failures_as_errors(Run&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(out_of_memory());
  }
}

ReaderError io_error_to_reader_error(const IoError& error);
ReaderError io_error_to_header_error(const IoError& error);
ReaderError io_error_to_metadata_error(const IoError& error);
ReaderError io_error_to_corruption_error(const IoError& error);

}  // namespace sas7bdat
