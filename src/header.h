// The SAS7BDAT file header: magic number, word size, byte order, alignment, page geometry,
// timestamps, release text, character set and table name. One algorithm reads it from bytes in
// memory (a mapping) or from an open file, with the same results and errors.
#pragma once

#include <sas7bdat/values.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "io.h"

namespace sas7bdat {

// Byte-order loads from bytes the caller has already bounds-checked.
[[nodiscard]] inline std::uint16_t load_u16(const std::uint8_t* p, bool big_endian) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return big_endian == (std::endian::native == std::endian::big) ? v : std::byteswap(v);
}
[[nodiscard]] inline std::uint32_t load_u32(const std::uint8_t* p, bool big_endian) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return big_endian == (std::endian::native == std::endian::big) ? v : std::byteswap(v);
}
[[nodiscard]] inline std::uint64_t load_u64(const std::uint8_t* p, bool big_endian) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return big_endian == (std::endian::native == std::endian::big) ? v : std::byteswap(v);
}
[[nodiscard]] inline double load_f64(const std::uint8_t* p, bool big_endian) {
  return std::bit_cast<double>(load_u64(p, big_endian));
}

// The sizes that the word size fixes for the page and subheader formats.
struct WordLayout {
  bool is_64_bit = true;
  std::uint32_t integer_size = 8;
  std::uint32_t page_header_size = 40;  // also the start of the subheader pointer table
  std::uint32_t pointer_size = 24;
  friend bool operator==(const WordLayout&, const WordLayout&) = default;
};
[[nodiscard]] constexpr WordLayout word_layout(bool is_64_bit) {
  return is_64_bit ? WordLayout{true, 8, 40, 24} : WordLayout{false, 4, 24, 12};
}

// Bytes 0 to 163 of the file; the fields after them move by the alignment.
inline constexpr std::size_t kHeaderPrefixSize = 164;
// Bytes that hold every header field at any alignment.
inline constexpr std::size_t kHeaderReadAhead = 512;

struct FileHeader {
  WordLayout words;
  bool big_endian = false;
  std::uint32_t alignment = 0;  // 4 when byte 35 is '3', else 0
  std::uint8_t charset_code = 0;
  std::string encoding;  // the encoding name of the character set code
  std::optional<std::string> table_name;
  std::optional<SystemTime> created;
  std::optional<SystemTime> modified;
  std::uint64_t header_size = 0;  // byte offset of page 0
  std::uint32_t page_size = 0;
  std::uint64_t page_count = 0;
  std::string release;
  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

// A cursor over bytes in memory; a read past the end is "failed to fill whole buffer".
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes, std::uint64_t position = 0)
      : bytes_(bytes), position_(position) {}
  [[nodiscard]] IoResult<void> read(std::span<std::uint8_t> out);
  // Moves forward; a skip past the end only makes the next read fail.
  [[nodiscard]] IoResult<void> skip(std::uint64_t count);
  [[nodiscard]] std::uint64_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_;
};

// Parses the header from the bytes of a mapped file (starting at its first byte).
[[nodiscard]] Result<FileHeader> parse_header(std::span<const std::uint8_t> bytes);
// Parses the header of an open file, whose fields all lie in its first kHeaderReadAhead bytes:
// one read takes them (or as many as the file holds).
[[nodiscard]] Result<FileHeader> read_header(const File& file);

// Header size then page size, each taken in the declared byte order when in 1024..16777216,
// else byte-swapped when that is in range; the header size is tested before the page size is
// read.
[[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>> read_header_and_page_size(
    ByteCursor& cursor, bool big_endian);
// The header or page size rule applied to one u32 as read in the declared byte order.
[[nodiscard]] std::optional<std::uint32_t> select_size_field(std::uint32_t value);
[[nodiscard]] Result<std::uint64_t> read_page_count(ByteCursor& cursor, bool is_64_bit,
                                                    bool big_endian);
// The page count rule applied to a value v read over the field's full width.
[[nodiscard]] std::optional<std::uint64_t> select_page_count(std::uint64_t v, bool is_64_bit);

// The release text from the first 8 bytes of the release block, or "missing release string".
[[nodiscard]] Result<std::string> read_release(std::span<const std::uint8_t> release_block);

// Trailing NUL and space bytes dropped, decoded as lossy UTF-8, Unicode white space trimmed;
// none when nothing is left.
[[nodiscard]] std::optional<std::string> trim_fixed_text(std::span<const std::uint8_t> field);

// SAS seconds (from 1960-01-01) minus their difference, as a point in time; none for NaN,
// infinities and points the time type cannot hold.
[[nodiscard]] std::optional<SystemTime> sas_timestamp_to_system_time(double timestamp,
                                                                     double difference);

// The encoding name of a header character set code, or none for a code outside the table.
[[nodiscard]] std::optional<std::string_view> encoding_name_for_charset(std::uint8_t code);

}  // namespace sas7bdat
