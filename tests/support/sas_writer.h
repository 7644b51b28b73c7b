// Test-support writer of SAS7BDAT images, in memory or on disk: the file header in either word
// size and byte order, and raw patches for deliberately broken variants. Test code: a layout that
// cannot be written throws std::invalid_argument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sastest {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Bytes in a chosen byte order. Every put_* grows the buffer when the field runs past its end.

void put_u8(Bytes& out, std::size_t offset, std::uint8_t value);
void put_u16(Bytes& out, std::size_t offset, std::uint16_t value, bool big_endian);
void put_u32(Bytes& out, std::size_t offset, std::uint32_t value, bool big_endian);
void put_u64(Bytes& out, std::size_t offset, std::uint64_t value, bool big_endian);
void put_f64(Bytes& out, std::size_t offset, double value, bool big_endian);
void put_bytes(Bytes& out, std::size_t offset, std::span<const std::uint8_t> bytes);
// Writes text into a field of `width` bytes, cut at the width and padded with `pad`.
void put_text(Bytes& out, std::size_t offset, std::string_view text, std::size_t width,
              std::uint8_t pad = ' ');

Bytes to_bytes(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Word size and byte order, and the layout constants that follow from them.

struct WordLayout {
  bool is_64_bit = true;
  bool big_endian = false;

  [[nodiscard]] std::uint32_t integer_size() const { return is_64_bit ? 8 : 4; }
  [[nodiscard]] std::uint32_t page_header_size() const { return is_64_bit ? 40 : 24; }
  [[nodiscard]] std::uint32_t pointer_size() const { return is_64_bit ? 24 : 12; }
};

// ---------------------------------------------------------------------------------------------
// File header.

// The first accepted magic number; the second differs only in byte 15 (0x63 instead of 0x60).
inline constexpr std::array<std::uint8_t, 32> kMagic = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0xEA, 0x81, 0x60,
    0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92, 0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11};

// SAS seconds of 2020-01-01T00:00:00 (1960-01-01 is 0).
inline constexpr double kSas2020 = 1893456000.0;

struct HeaderOptions {
  bool is_64_bit = true;    // byte 32 '3'
  bool big_endian = false;  // byte 37: 0 big, 1 little
  // Byte 35 '3' shifts every field from the creation time on by 4 bytes; default: is_64_bit.
  std::optional<bool> aligned;
  std::uint8_t magic_byte_15 = 0x60;  // 0x60 or 0x63 for the two accepted magic numbers
  std::optional<std::array<std::uint8_t, 32>> magic;  // replaces the magic number entirely
  // Raw overrides of bytes 32, 35 and 37 (e.g. an endianness byte of 2). The effective word size
  // and alignment follow the bytes written; numbers are always written in `big_endian` order.
  std::optional<std::uint8_t> word_size_byte;
  std::optional<std::uint8_t> alignment_byte;
  std::optional<std::uint8_t> endianness_byte;
  std::uint8_t charset_code = 20;  // byte 70; 20 is UTF-8
  std::string table_name = "TESTDATA";
  std::uint8_t table_name_pad = ' ';  // fills the 32-byte field after the name
  double created = kSas2020;
  double modified = kSas2020;
  double created_diff = 0.0;
  double modified_diff = 0.0;
  // Where page 0 starts and how long every page is; also the values written, unless the
  // *_field overrides below give other raw values for the two fields.
  std::uint32_t header_size = 1024;
  std::uint32_t page_size = 4096;
  std::optional<std::uint32_t> header_size_field;
  std::optional<std::uint32_t> page_size_field;
  // The page count written (u64 in the 64-bit layout, u32 in the 32-bit one); default: the
  // number of pages written.
  std::optional<std::uint64_t> page_count;
  std::string release = "9.0401M6";  // the first 8 bytes of the release block
  std::uint8_t release_pad = ' ';
  std::string host = "X64_7PRO";  // follows the release text in the release block

  [[nodiscard]] std::uint8_t effective_word_size_byte() const;
  [[nodiscard]] std::uint8_t effective_alignment_byte() const;
  // The layout the bytes written declare (word size from byte 32, order from `big_endian`).
  [[nodiscard]] WordLayout layout() const;
  // 4 when byte 35 is '3', else 0.
  [[nodiscard]] std::uint32_t alignment_shift() const;
};

// Byte offsets of the header fields that move with alignment and word size.
struct HeaderOffsets {
  std::size_t created = 0;
  std::size_t modified = 0;
  std::size_t created_diff = 0;
  std::size_t modified_diff = 0;
  std::size_t header_size = 0;
  std::size_t page_size = 0;
  std::size_t page_count = 0;
  std::size_t release = 0;  // start of the 120-byte release block
  std::size_t end = 0;      // first byte after the release block
};

inline constexpr std::size_t kCharsetOffset = 70;
inline constexpr std::size_t kTableNameOffset = 92;
inline constexpr std::size_t kTableNameWidth = 32;
inline constexpr std::size_t kReleaseBlockWidth = 120;

[[nodiscard]] HeaderOffsets header_offsets(const HeaderOptions& options);

// The header image: header_size bytes (at least the bytes its fields need).
[[nodiscard]] Bytes write_header(const HeaderOptions& options, std::uint64_t page_count);

// ---------------------------------------------------------------------------------------------
// Whole images and broken variants.

// Overwrites bytes at an offset (the image grows when the patch runs past its end).
void patch(Bytes& image, std::uint64_t offset, std::span<const std::uint8_t> bytes);
void patch(Bytes& image, std::uint64_t offset, std::initializer_list<std::uint8_t> bytes);
// The first `size` bytes of an image (all of it when shorter).
[[nodiscard]] Bytes truncated(Bytes image, std::size_t size);

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace sastest
