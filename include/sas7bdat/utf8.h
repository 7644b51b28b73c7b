// UTF-8 helpers of the reader, for callers that handle its texts and bytes the same way:
// validation, lossy conversion (each maximal malformed subpart becomes U+FFFD, as the WHATWG
// decoder does), code point output, trimming of Unicode white space, and the views between
// texts and bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sas7bdat {

// True when every byte is below 0x80.
[[nodiscard]] bool is_ascii(std::span<const std::uint8_t> bytes);
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Appends bytes as UTF-8 to out, replacing each malformed sequence with U+FFFD.
// Returns true when anything was replaced.
bool append_utf8_lossy(std::span<const std::uint8_t> bytes, std::string& out);
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_code_point(std::uint32_t cp, std::string& out);

// True for the characters with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(std::uint32_t cp);
// Trims Unicode white space at both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace sas7bdat
