// The character tables behind TextDecoder: every encoding with its labels and the code point
// indexes of the multi-byte decoders. Defined by a source file generated at build time from the
// WHATWG index data; nothing here is meant for use outside encoding.cpp and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sas7bdat {

namespace detail {

// The decoding algorithm an encoding uses.
enum class DecoderKind : std::uint8_t {
  Utf8,
  SingleByte,  // the legacy single-byte encodings and x-user-defined
  Gb18030,     // also GBK, which shares the decoder
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
};

// A label of the Encoding Standard (lower case) and the index of its encoding in kEncodings.
struct LabelEntry {
  const char* label;
  std::uint16_t encoding;
};

}  // namespace detail

struct EncodingEntry {
  const char* name;  // the Standard's canonical name
  detail::DecoderKind kind;
  bool ascii_compatible;  // bytes 0x00 to 0x7F decode to themselves in every state
  // Single-byte encodings only (null otherwise): the code point of every byte (0xFFFD where
  // unmapped), and its UTF-8 form packed as (length << 24) | bytes with the first byte least
  // significant; an unmapped byte has the form of U+FFFD with bit 31 set.
  const std::uint32_t* code_points;
  const std::uint32_t* utf8;
};

namespace detail {

extern const EncodingEntry kEncodings[];
extern const std::size_t kEncodingCount;
extern const std::size_t kUtf8Encoding;  // index of UTF-8 in kEncodings

// Sorted by label (byte-wise), for binary search.
extern const LabelEntry kLabels[];
extern const std::size_t kLabelCount;

// The multi-byte indexes: code point by pointer, 0 where the index has no entry.
extern const std::uint32_t kIndexBig5[];
extern const std::size_t kIndexBig5Size;
extern const std::uint32_t kIndexEucKr[];
extern const std::size_t kIndexEucKrSize;
extern const std::uint32_t kIndexGb18030[];
extern const std::size_t kIndexGb18030Size;
extern const std::uint32_t kIndexJis0208[];
extern const std::size_t kIndexJis0208Size;
extern const std::uint32_t kIndexJis0212[];
extern const std::size_t kIndexJis0212Size;
// The gb18030 ranges: pairs of (pointer, code point), sorted by pointer.
extern const std::uint32_t kGb18030Ranges[][2];
extern const std::size_t kGb18030RangesSize;

}  // namespace detail
}  // namespace sas7bdat
