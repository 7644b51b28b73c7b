#include "support/sas_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sastest {

namespace {

void ensure_size(Bytes& out, std::size_t end) {
  if (out.size() < end) out.resize(end, 0);
}

template <typename T>
void put_uint(Bytes& out, std::size_t offset, T value, bool big_endian) {
  ensure_size(out, offset + sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    out[offset + (big_endian ? sizeof(T) - 1 - i : i)] = byte;
  }
}

}  // namespace

void put_u8(Bytes& out, std::size_t offset, std::uint8_t value) {
  ensure_size(out, offset + 1);
  out[offset] = value;
}
void put_u16(Bytes& out, std::size_t offset, std::uint16_t value, bool big_endian) {
  put_uint(out, offset, value, big_endian);
}
void put_u32(Bytes& out, std::size_t offset, std::uint32_t value, bool big_endian) {
  put_uint(out, offset, value, big_endian);
}
void put_u64(Bytes& out, std::size_t offset, std::uint64_t value, bool big_endian) {
  put_uint(out, offset, value, big_endian);
}
void put_f64(Bytes& out, std::size_t offset, double value, bool big_endian) {
  put_uint(out, offset, std::bit_cast<std::uint64_t>(value), big_endian);
}
void put_bytes(Bytes& out, std::size_t offset, std::span<const std::uint8_t> bytes) {
  ensure_size(out, offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}
void put_text(Bytes& out, std::size_t offset, std::string_view text, std::size_t width,
              std::uint8_t pad) {
  ensure_size(out, offset + width);
  for (std::size_t i = 0; i < width; ++i) {
    out[offset + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : pad;
  }
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------------------------------------

std::uint8_t HeaderOptions::effective_word_size_byte() const {
  return word_size_byte.value_or(is_64_bit ? '3' : '2');
}
std::uint8_t HeaderOptions::effective_alignment_byte() const {
  return alignment_byte.value_or(aligned.value_or(is_64_bit) ? '3' : '"');
}
WordLayout HeaderOptions::layout() const {
  return WordLayout{effective_word_size_byte() == '3', big_endian};
}
std::uint32_t HeaderOptions::alignment_shift() const {
  return effective_alignment_byte() == '3' ? 4 : 0;
}

HeaderOffsets header_offsets(const HeaderOptions& options) {
  const std::size_t a = options.alignment_shift();
  HeaderOffsets o;
  o.created = 164 + a;
  o.modified = 172 + a;
  o.created_diff = 180 + a;
  o.modified_diff = 188 + a;
  o.header_size = 196 + a;
  o.page_size = 200 + a;
  o.page_count = 204 + a;
  const std::size_t count_width = options.layout().is_64_bit ? 8 : 4;
  o.release = o.page_count + count_width + 8;
  o.end = o.release + kReleaseBlockWidth;
  return o;
}

Bytes write_header(const HeaderOptions& options, std::uint64_t page_count) {
  const HeaderOffsets at = header_offsets(options);
  if (options.header_size < at.end) {
    throw std::invalid_argument("header_size smaller than the header fields");
  }
  const bool be = options.big_endian;
  Bytes out(options.header_size, 0);

  auto magic = options.magic.value_or(kMagic);
  if (!options.magic) magic[15] = options.magic_byte_15;
  put_bytes(out, 0, magic);

  // Bytes 32 to 39 as SAS writes them, with the three fields the reader uses.
  put_u8(out, 32, options.effective_word_size_byte());
  put_u8(out, 33, '"');
  put_u8(out, 34, 0x00);
  put_u8(out, 35, options.effective_alignment_byte());
  put_u8(out, 36, '3');
  put_u8(out, 37, options.endianness_byte.value_or(be ? 0 : 1));
  put_u8(out, 38, 0x02);
  put_u8(out, 39, '1');
  put_u8(out, kCharsetOffset, options.charset_code);
  put_text(out, 84, "SAS FILE", 8);
  put_text(out, kTableNameOffset, options.table_name, kTableNameWidth, options.table_name_pad);
  put_text(out, 156, "DATA", 8);

  put_f64(out, at.created, options.created, be);
  put_f64(out, at.modified, options.modified, be);
  put_f64(out, at.created_diff, options.created_diff, be);
  put_f64(out, at.modified_diff, options.modified_diff, be);
  put_u32(out, at.header_size, options.header_size_field.value_or(options.header_size), be);
  put_u32(out, at.page_size, options.page_size_field.value_or(options.page_size), be);
  const std::uint64_t count = options.page_count.value_or(page_count);
  if (options.layout().is_64_bit) {
    put_u64(out, at.page_count, count, be);
  } else {
    put_u32(out, at.page_count, static_cast<std::uint32_t>(count), be);
  }
  put_text(out, at.release, options.release, 8, options.release_pad);
  put_text(out, at.release + 8, options.host, 16, ' ');
  return out;
}

// ---------------------------------------------------------------------------------------------

void patch(Bytes& image, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  put_bytes(image, static_cast<std::size_t>(offset), bytes);
}
void patch(Bytes& image, std::uint64_t offset, std::initializer_list<std::uint8_t> bytes) {
  patch(image, offset, std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

Bytes truncated(Bytes image, std::size_t size) {
  if (image.size() > size) image.resize(size);
  return image;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path.string());
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace sastest
