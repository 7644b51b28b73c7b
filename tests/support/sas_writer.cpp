/*
 * Builds data-set file images for reader tests, from byte writers up to a whole-file recipe. The
 * put_ helpers write in either byte order into zero-filled buffers that grow as needed;
 * write_header lays out the file header, the subheader builders make metadata and row subheaders,
 * and render_page packs subheaders downward from a page's end behind its pointer table, with rows
 * at the data start. build_file collects texts, packs placeholder row-size and counts subheaders
 * with the other metadata, places rows by the chosen storage, then rebuilds the placeholders once
 * every place is known. SasFile keeps header, pages and late patches, rendered on demand.
 */
#include "support/sas_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sastest {

namespace {

// Only grows, with zeros, so writes past the end extend the buffer and gaps read as 0.
void ensure_size(Bytes& out, std::size_t end) {
  if (out.size() < end) out.resize(end, 0);
}

template <typename T>
void put_uint(Bytes& out, std::size_t offset, T value, bool big_endian) {
  ensure_size(out, offset + sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Byte i is the value's i-th least significant byte; big-endian mirrors the order, so u16
    // 0x1234 becomes 12 34 and little-endian 34 12.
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
  // Writes the double's bit pattern under the same byte-order rule as the integers.
  put_uint(out, offset, std::bit_cast<std::uint64_t>(value), big_endian);
}
void put_bytes(Bytes& out, std::size_t offset, std::span<const std::uint8_t> bytes) {
  ensure_size(out, offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}
void put_text(Bytes& out, std::size_t offset, std::string_view text, std::size_t width,
              std::uint8_t pad) {
  // Writes exactly `width` bytes: longer text is cut, shorter text padded with `pad`.
  ensure_size(out, offset + width);
  for (std::size_t i = 0; i < width; ++i) {
    out[offset + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : pad;
  }
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------------------------------------

std::uint8_t HeaderOptions::effective_word_size_byte() const {
  // layout() treats a word-size byte of '3' as 64-bit, so overriding this byte changes every field
  // width, not just the header byte.
  return word_size_byte.value_or(is_64_bit ? '3' : '"');
}
std::uint8_t HeaderOptions::effective_alignment_byte() const {
  // An unset `aligned` follows the 64-bit choice.
  return alignment_byte.value_or(aligned.value_or(is_64_bit) ? '3' : '2');
}
WordLayout HeaderOptions::layout() const {
  return WordLayout{effective_word_size_byte() == '3', big_endian};
}
std::uint32_t HeaderOptions::alignment_shift() const {
  // An alignment byte of '3' moves the later header fields 4 bytes on.
  return effective_alignment_byte() == '3' ? 4 : 0;
}
std::string HeaderOptions::effective_host() const {
  // Without an explicit host, 64-bit or big-endian layouts get one fixed name and 32-bit
  // little-endian another, which also decides below whether a system name is written.
  if (!host.empty()) return host;
  return layout().is_64_bit || big_endian ? "Linux" : "X64_7PRO";
}

HeaderOffsets header_offsets(const HeaderOptions& options) {
  // Page count is 8 bytes wide in 64-bit layouts and 4 otherwise; the release block starts 8 bytes
  // after it. Aligned 64-bit: page_count 208, release 224; unaligned 32-bit: 204 and 216.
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
  // The buffer is header_size bytes, so a size too small for the release block is rejected before
  // any write.
  if (options.header_size < at.end) {
    throw std::invalid_argument("header_size smaller than the header fields");
  }
  const bool be = options.big_endian;
  const bool wide = options.layout().is_64_bit;
  const bool aligned = options.alignment_shift() == 4;
  const bool little32 = !wide && !be;
  Bytes out(options.header_size, 0);

  auto magic = options.magic.value_or(kMagic);
  // magic_byte_15 applies only to the built-in magic; an explicit magic is written as given.
  if (!options.magic) magic[15] = options.magic_byte_15;
  put_bytes(out, 0, magic);

  // Bytes 32 to 75 as SAS writes them; the reader uses 32 (word size), 35 (alignment), 37 (byte
  // order) and 70 (character set).
  const std::uint8_t platform = wide || (aligned && !be) ? '3' : '"';
  // The platform byte is '3' for 64-bit or aligned little-endian files; flags and the last layout
  // byte single out 32-bit little-endian.
  const std::uint8_t flags = little32 ? 0x04 : 0x01;
  // The same eight bytes go to 32 and again to 56; by default the byte-order byte is 0 for
  // big-endian and 1 for little-endian.
  const Bytes layout_bytes = {options.effective_word_size_byte(),
                              '"',
                              0x00,
                              options.effective_alignment_byte(),
                              platform,
                              options.endianness_byte.value_or(be ? 0 : 1),
                              0x02,
                              static_cast<std::uint8_t>(little32 ? '2' : '1')};
  put_bytes(out, 32, layout_bytes);
  put_u8(out, 40, flags);
  put_bytes(out, 48, Bytes{0x00, 0x00, 0x03, 0x01, 0x18, 0x1F, 0x10, 0x11});
  put_bytes(out, 56, layout_bytes);
  put_bytes(out, 64,
            Bytes{flags, options.effective_alignment_byte(), 0x01,
                  static_cast<std::uint8_t>(aligned ? '#' : '"'), platform, 0x00});
  put_u8(out, kCharsetOffset, options.charset_code);
  put_bytes(out, 72,
            Bytes{0x00, static_cast<std::uint8_t>(wide ? 0x20 : (be ? 0x00 : 0x10)), 0x03, 0x01});
  put_text(out, 84, "SAS FILE", 8);
  put_text(out, kTableNameOffset, options.table_name, kTableNameWidth, options.table_name_pad);
  put_text(out, kTableNameOffset + kTableNameWidth, "", 32);
  put_text(out, 156, "DATA", 8);

  put_f64(out, at.created, options.created, be);
  put_f64(out, at.modified, options.modified, be);
  put_f64(out, at.created_diff, options.created_diff, be);
  put_f64(out, at.modified_diff, options.modified_diff, be);
  // Size fields can be overridden to disagree with the real header and page sizes, while the image
  // itself still uses header_size and page_size.
  put_u32(out, at.header_size, options.header_size_field.value_or(options.header_size), be);
  put_u32(out, at.page_size, options.page_size_field.value_or(options.page_size), be);
  // An explicit page_count wins over the count passed in; 32-bit layouts keep its low 32 bits.
  const std::uint64_t count = options.page_count.value_or(page_count);
  if (wide) {
    put_u64(out, at.page_count, count, be);
  } else {
    put_u32(out, at.page_count, static_cast<std::uint32_t>(count), be);
  }
  // The release block: release, host, the system's version and name, then stamps of the
  // creation time and the file identifier.
  const std::string host = options.effective_host();
  put_text(out, at.release, options.release, 8, options.release_pad);
  put_text(out, at.release + 8, host, 16, 0);
  // Hosts with these prefixes get no system name, leaving those 16 bytes zero.
  const bool windows = host.starts_with("X64_") || host.starts_with("W32_") ||
                       host.starts_with("XP_") || host.starts_with("WIN");
  if (!windows) put_text(out, at.release + 56, "x86_64", 16, 0);
  // Reuses the creation time's bits: the low 32 at +72, and bits 16 to 47 XORed with file_id three
  // times from +76.
  const auto created_bits = std::bit_cast<std::uint64_t>(options.created);
  put_u32(out, at.release + 72, static_cast<std::uint32_t>(created_bits), be);
  const auto stamp = static_cast<std::uint32_t>(created_bits >> 16) ^ options.file_id;
  for (std::size_t i = 0; i < 3; ++i) put_u32(out, at.release + 76 + 4 * i, stamp, be);
  put_u32(out, at.release + 104, options.file_id, be);
  put_f64(out, at.release + 112, options.created, be);
  return out;
}

// ---------------------------------------------------------------------------------------------

void patch(Bytes& image, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Writes past the end grow the image.
  put_bytes(image, static_cast<std::size_t>(offset), bytes);
}
void patch(Bytes& image, std::uint64_t offset, std::initializer_list<std::uint8_t> bytes) {
  patch(image, offset, std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

Bytes truncated(Bytes image, std::size_t size) {
  // Only shortens; a larger size leaves the image whole.
  if (image.size() > size) image.resize(size);
  return image;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Replaces any existing file; failure to open or write throws runtime_error.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path.string());
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace sastest

namespace sastest {

// ---------------------------------------------------------------------------------------------
// Subheaders.

TextRef TextBlocks::add(std::string_view text) {
  // An empty text gets the default reference and no bytes. Otherwise any earlier bytes equal to it
  // starting on a 4-byte step from the prefix are reused, even the start of a longer text: "AB"
  // matches a stored "ABC". Only without a match is it appended.
  if (text.empty()) return {};
  // Identical texts share their bytes.
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const Bytes& block = blocks_[b];
    for (std::size_t at = prefix_; at + text.size() <= block.size(); at += 4) {
      if (std::memcmp(block.data() + at, text.data(), text.size()) == 0) {
        return {static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(at),
                static_cast<std::uint16_t>(text.size())};
      }
    }
  }
  return append(text);
}

TextRef TextBlocks::append(std::string_view text) {
  if (text.empty()) return {};
  // Rejects a text that could not fit even a fresh block, or whose length no u16 holds.
  if (prefix_ + text.size() > max_block_size_ || text.size() > 0xFFFF) {
    throw std::invalid_argument("text longer than a column-text block");
  }
  // A new block opens with prefix_ zero bytes reserved for its own header.
  if (blocks_.empty() || blocks_.back().size() + text.size() > max_block_size_ ||
      blocks_.back().size() + text.size() > 0xFFFF) {
    blocks_.emplace_back(prefix_, 0);
  }
  Bytes& block = blocks_.back();
  const std::size_t at = block.size();
  block.insert(block.end(), text.begin(), text.end());
  // Pads to a multiple of 4 so the next text starts aligned: with prefix 12, an 8-byte text lands
  // at 12 leaving size 20; a 5-byte one then lands at 20 and pads to 28.
  block.resize((block.size() + 3) / 4 * 4, 0);
  return {static_cast<std::uint16_t>(blocks_.size() - 1), static_cast<std::uint16_t>(at),
          static_cast<std::uint16_t>(text.size())};
}

// Fills one integer word: 4 bytes in 32-bit layouts; in 64-bit ones a signature with all top 16
// bits set is sign-extended to 8 bytes, others are followed by 4 zero bytes.
Bytes signature_bytes(const WordLayout& layout, std::uint32_t signature) {
  Bytes out;
  if (!layout.is_64_bit) {
    put_u32(out, 0, signature, layout.big_endian);
  } else if ((signature >> 16) == 0xFFFF) {
    const std::uint64_t extended = 0xFFFFFFFF00000000ull | signature;
    put_u64(out, 0, extended, layout.big_endian);
  } else {
    put_u32(out, 0, signature, layout.big_endian);
    put_u32(out, 4, 0, layout.big_endian);
  }
  return out;
}

namespace {

// Every metadata builder starts from this zeroed body behind the signature.
Subheader metadata(const WordLayout& layout, std::uint32_t signature, std::size_t length) {
  Subheader s;
  s.bytes = signature_bytes(layout, signature);
  s.bytes.resize(length, 0);
  return s;
}

// Writes an integer field of the layout's integer size when the subheader holds it.
void put_int(Bytes& out, std::size_t offset, std::uint64_t value, const WordLayout& layout) {
  // A field past the subheader's end is left out, so a shorter length just drops trailing fields.
  if (offset + layout.integer_size() > out.size()) return;
  if (layout.is_64_bit) {
    put_u64(out, offset, value, layout.big_endian);
  } else {
    put_u32(out, offset, static_cast<std::uint32_t>(value), layout.big_endian);
  }
}

void put_ref(Bytes& out, std::size_t offset, TextRef ref, bool big_endian) {
  // A reference is three u16s: block, offset within the block, length.
  if (offset + 6 > out.size()) return;
  put_u16(out, offset, ref.block, big_endian);
  put_u16(out, offset + 2, ref.offset, big_endian);
  put_u16(out, offset + 4, ref.length, big_endian);
}

}  // namespace

namespace {

// Places are written as SAS writes them: the page as an integer, the pointer index as a u16 at
// the start of an integer-wide slot, followed by a u16 of flags.
void put_place(Bytes& out, std::size_t offset, SubheaderPlace place, const WordLayout& layout,
               std::uint16_t flags = 0) {
  // A place needs two integer words and is skipped when they do not fit.
  const std::size_t w = layout.integer_size();
  if (offset + 2 * w > out.size()) return;
  put_int(out, offset, place.page, layout);
  put_u16(out, offset + w, place.index, layout.big_endian);
  put_u16(out, offset + w + 2, flags, layout.big_endian);
}

}  // namespace

Subheader row_size_subheader(const WordLayout& layout, const RowSizeFields& fields) {
  const bool wide = layout.is_64_bit;
  const bool be = layout.big_endian;
  const std::size_t w = layout.integer_size();
  // Default length 808 in 64-bit and 480 in 32-bit layouts; the trailing fields are placed
  // relative to it.
  const std::size_t length = fields.length.value_or(wide ? 808 : 480);
  Subheader s = metadata(layout, kSigRowSize, length);
  Bytes& b = s.bytes;
  put_int(b, w * 5, fields.row_length, layout);
  put_int(b, w * 6, fields.total_rows, layout);
  put_int(b, w * 15, fields.mix_page_rows, layout);
  // A page_size of 0 skips the constants, places and trailing counts; build_file's placeholder
  // relies on that.
  if (fields.page_size != 0) {
    // The constants SAS writes for an uncompressed or a compressed data set.
    put_int(b, w, wide ? (fields.compressed ? 0x131 : 0xF0) : 0x28B, layout);
    put_int(b, w * 2, fields.subheader_total, layout);
    put_int(b, w * 4, (wide ? 0x00220000u : 0x04220000u) | (fields.compressed ? 0x303Au : 0x3011u),
            layout);
    if (fields.compressed) put_int(b, w * 8, 2, layout);
    put_int(b, w * 9, fields.column_count_first, layout);
    put_int(b, w * 10, fields.column_count_rest, layout);
    put_int(b, w * 12, fields.name_length_sum, layout);
    put_int(b, w * 13, fields.page_size, layout);
    put_int(b, w * 16, wide ? ~0ull : 0xFFFFFFFFull, layout);
    put_int(b, w * 17, wide ? ~0ull : 0xFFFFFFFFull, layout);
    // The first page's identifier needs at least 444 or 224 bytes.
    if (length >= (wide ? 444u : 224u)) put_u32(b, wide ? 440 : 220, fields.first_page_id, be);
    const std::size_t places = wide ? 512 : 264;
    // Five two-word places from 512 or 264; in 64-bit layouts they need 592 bytes.
    if (length >= places + 10 * w) {
      put_place(b, places, fields.column_size, layout);
      put_place(b, places + 2 * w, fields.last_metadata, layout);
      put_place(b, places + 4 * w, fields.first_row, layout);
      put_place(b, places + 6 * w, fields.last_row, layout);
      put_place(b, places + 8 * w, fields.first_format, layout, fields.compressed ? 1 : 0);
    }
  }
  // Text references sit at fixed distances from the end; with the 808-byte default the first is at
  // 672. Label and compression need only 130 bytes.
  if (length >= 136) {
    put_ref(b, length - 136, fields.block_head, be);
    put_ref(b, length - 124, fields.creator_other, be);
    put_ref(b, length - 112, fields.creator, be);
    put_ref(b, length - 106, fields.creator_proc, be);
  }
  if (length >= 130) {
    put_ref(b, length - 130, fields.label, be);
    put_ref(b, length - 118, fields.compression, be);
  }
  // The total row count is repeated here as a u64 in every layout.
  if (fields.page_size != 0 && length >= 64) {
    put_u16(b, length - 64, 4, be);
    put_u16(b, length - 62, 1, be);
    put_u16(b, length - 60, 1, be);
    put_u16(b, length - 58, fields.max_name_length, be);
    put_u16(b, length - 56, fields.max_label_length, be);
    put_u16(b, length - 42, fields.data_page_rows, be);
    put_u64(b, length - 32, fields.total_rows, be);
    put_u8(b, length - 13, wide ? 1 : 5);
  }
  return s;
}

Subheader column_size_subheader(const WordLayout& layout, std::uint64_t count) {
  Subheader s = metadata(layout, kSigColumnSize, layout.is_64_bit ? 24 : 12);
  put_int(s.bytes, layout.integer_size(), count, layout);
  return s;
}

Subheader subheader_counts_subheader(const WordLayout& layout, const SubheaderCounts& counts) {
  const std::size_t w = layout.integer_size();
  Subheader s = metadata(layout, kSigSubheaderCounts, layout.is_64_bit ? 600 : 304);
  Bytes& b = s.bytes;
  // A kind counts as present when its first place has a nonzero page; build_file's places are
  // 1-based.
  const bool lists = counts.names_first.page != 0;
  put_int(b, w, counts.max_text_size, layout);
  put_int(b, 2 * w, lists ? 3 : 0, layout);  // kinds present: attributes, text, names
  put_int(b, 3 * w, 7, layout);              // kinds counted
  put_bytes(b, 14 * w, Bytes{0x0C, 0x07});
  // One entry per kind: its signature, then where its first and its last subheader lie.
  struct Entry {
    std::uint32_t signature;
    SubheaderPlace first, last;
  };
  const Entry entries[] = {
      {kSigColumnAttributes, counts.attributes_first, counts.attributes_last},
      {kSigColumnText, counts.text_first, counts.text_last},
      {kSigColumnNames, counts.names_first, counts.names_last},
      {kSigColumnList, {}, {}},
      {0xFFFFFFFB, {}, {}},
      {0xFFFFFFFA, {}, {}},
      {0xFFFFFFF9, {}, {}},
  };
  // Seven entries of five words start after 14 words and 8 bytes: at 120, 40 wide, in 64-bit
  // layouts. Each holds the signature, then first and last place at one and three words; without a
  // first place only the signature is written.
  std::size_t at = 14 * w + 8;
  for (const Entry& e : entries) {
    put_bytes(b, at, signature_bytes(layout, e.signature));
    if (e.first.page != 0) {
      put_place(b, at + w, e.first, layout);
      put_place(b, at + 3 * w, e.last, layout);
    }
    at += 5 * w;
  }
  return s;
}

Subheader column_text_subheader(const WordLayout& layout, std::span<const std::uint8_t> block,
                                bool sized) {
  // A sized block gets its length as a u16 over the block's first two bytes, then 12 or 8 zero
  // bytes: a 28-byte block in 64-bit makes 8 + 28 + 12 = 48 bytes with 28 at offset 8.
  Subheader s = metadata(layout, kSigColumnText, layout.integer_size());
  s.bytes.insert(s.bytes.end(), block.begin(), block.end());
  if (sized) {
    if (block.size() < 2 || block.size() > 0xFFFF) {
      throw std::invalid_argument("a sized text block needs 2 to 65535 bytes");
    }
    put_u16(s.bytes, layout.integer_size(), static_cast<std::uint16_t>(block.size()),
            layout.big_endian);
    s.bytes.resize(s.bytes.size() + (layout.is_64_bit ? 12 : 8), 0);
  }
  return s;
}

Subheader column_names_subheader(const WordLayout& layout, std::span<const TextRef> names) {
  // Each name takes 8 bytes, a reference and 2 zeros. The u16 counts from its own offset up to the
  // tail: 3 names in 64-bit make 52 bytes and store 32.
  const std::size_t start = layout.is_64_bit ? 16 : 12;
  const std::size_t tail = layout.is_64_bit ? 12 : 8;
  Subheader s = metadata(layout, kSigColumnNames, start + 8 * names.size() + tail);
  put_u16(s.bytes, layout.integer_size(),
          static_cast<std::uint16_t>(s.bytes.size() - layout.integer_size() - tail),
          layout.big_endian);
  for (std::size_t i = 0; i < names.size(); ++i) {
    put_ref(s.bytes, start + 8 * i, names[i], layout.big_endian);
  }
  return s;
}

Subheader column_attributes_subheader(const WordLayout& layout,
                                      std::span<const ColumnAttributes> columns) {
  const bool wide = layout.is_64_bit;
  // Entries of 16 or 12 bytes: offset as integer word, width as u32, flag 0x0800 for long names or
  // 0x0400, then the type code; the u16 length is counted as for names.
  const std::size_t start = wide ? 16 : 12;
  const std::size_t entry = wide ? 16 : 12;
  const std::size_t tail = wide ? 12 : 8;
  Subheader s = metadata(layout, kSigColumnAttributes, start + entry * columns.size() + tail);
  put_u16(s.bytes, layout.integer_size(),
          static_cast<std::uint16_t>(s.bytes.size() - layout.integer_size() - tail),
          layout.big_endian);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::size_t at = start + entry * i;
    put_int(s.bytes, at, columns[i].offset, layout);
    put_u32(s.bytes, at + (wide ? 8 : 4), columns[i].width, layout.big_endian);
    put_u16(s.bytes, at + (wide ? 12 : 8), columns[i].long_name ? 0x0800 : 0x0400,
            layout.big_endian);
    put_u8(s.bytes, at + (wide ? 14 : 10), columns[i].type_code);
  }
  return s;
}

Subheader format_label_subheader(const WordLayout& layout, TextRef format, TextRef label,
                                 std::uint16_t format_width, std::uint16_t format_decimals) {
  const bool wide = layout.is_64_bit;
  // Fixed size; width, decimals and both references sit at layout-dependent offsets.
  Subheader s = metadata(layout, kSigFormatLabel, wide ? 64 : 52);
  put_u16(s.bytes, wide ? 24 : 12, format_width, layout.big_endian);
  put_u16(s.bytes, wide ? 26 : 14, format_decimals, layout.big_endian);
  put_ref(s.bytes, wide ? 46 : 34, format, layout.big_endian);
  put_ref(s.bytes, wide ? 52 : 40, label, layout.big_endian);
  return s;
}

Subheader signature_subheader(const WordLayout& layout, std::uint32_t signature,
                              std::size_t length) {
  return metadata(layout, signature, length);
}

Subheader row_subheader(std::span<const std::uint8_t> rows) {
  Subheader s;
  s.bytes.assign(rows.begin(), rows.end());
  // Row bytes travel as type 1; compressed_row_subheader changes only the compression code.
  s.type = 1;
  return s;
}

Subheader compressed_row_subheader(std::span<const std::uint8_t> compressed) {
  Subheader s = row_subheader(compressed);
  s.compression = kPointerCompressed;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Pages.

namespace {

bool is_data_page_type(std::uint16_t type) {
  // Data page types have none of the 0x9000 bits, stay at or below 0x3FFF and hold 1 in bits 8 to
  // 11: 0x0100 qualifies, 0x0200 does not.
  return (type & 0x9000) == 0 && type <= 0x3FFF && ((type >> 8) & 0x0F) == 1;
}

std::uint64_t align8(std::uint64_t v) { return (v + 7) / 8 * 8; }

// The pointer count the reader derives from the subheader-count field.
std::uint64_t readable_pointers(const Page& page, const WordLayout& layout,
                                std::uint32_t page_size) {
  // Uses the written subheader count, override first, capped at the pointers that fit after the
  // page header.
  const std::uint64_t count = page.subheader_count.value_or(page.subheaders.size());
  const std::uint64_t h = layout.page_header_size();
  const std::uint64_t room = page_size > h ? (page_size - h) / layout.pointer_size() : 0;
  return std::min(count, room);
}

// `extra` counts pointers about to be added.
std::uint64_t default_data_start(const Page& page, const WordLayout& layout,
                                 std::uint32_t page_size, std::uint64_t extra = 0) {
  // An explicit start wins; data pages start rows right after the header; others at the 8-aligned
  // end of the pointer table, with `extra` pointers counted but never more than fit.
  if (page.data_start) return *page.data_start;
  if (is_data_page_type(page.type)) return layout.page_header_size();
  const std::uint64_t h = layout.page_header_size();
  const std::uint64_t room = page_size > h ? (page_size - h) / layout.pointer_size() : 0;
  return page_data_start(layout,
                         std::min(readable_pointers(page, layout, page_size) + extra, room));
}

std::size_t packed_bytes(const Page& page) {
  std::size_t total = 0;
  for (const auto& s : page.subheaders) {
    // Only subheaders without an explicit offset are packed from the page end.
    if (!s.offset) total += s.bytes.size();
  }
  return total;
}

// Whether one more packed subheader of `length` bytes fits, given the bytes already packed.
bool has_room(const Page& page, const WordLayout& layout, std::uint32_t page_size,
              std::size_t packed, std::size_t length) {
  // Raw pages take nothing more. The lowest usable byte is the table end with one more pointer,
  // or, with rows, the end of those rows if higher.
  if (page.raw) return false;
  std::uint64_t low =
      layout.page_header_size() + (page.subheaders.size() + 1) * layout.pointer_size();
  if (!page.rows.empty()) {
    low = std::max(low, default_data_start(page, layout, page_size, 1) + page.rows.size());
  }
  return low + packed + length <= page_size;
}

}  // namespace

std::uint32_t page_data_start(const WordLayout& layout, std::uint64_t pointers) {
  // A table ending at 100 gives a data start of 104.
  return static_cast<std::uint32_t>(
      align8(layout.page_header_size() + pointers * layout.pointer_size()));
}

bool page_has_room(const Page& page, const WordLayout& layout, std::uint32_t page_size,
                   std::size_t length) {
  return has_room(page, layout, page_size, packed_bytes(page), length);
}

RenderedPage render_page(const Page& page, const WordLayout& layout, std::uint32_t page_size,
                         std::optional<std::uint32_t> default_page_id) {
  RenderedPage out;
  // Raw pages are copied, padded or cut to page_size.
  if (page.raw) {
    out.bytes = *page.raw;
    out.bytes.resize(page_size, 0);
    return out;
  }
  const bool be = layout.big_endian;
  const std::uint64_t h = layout.page_header_size();
  const std::uint64_t p = layout.pointer_size();
  const std::uint64_t table_end = h + page.subheaders.size() * p;
  if (table_end > page_size) throw std::invalid_argument("pointer table exceeds the page");
  out.bytes.assign(page_size, 0);
  // The page's own identifier wins, else the header's; with neither the first 4 bytes stay zero.
  if (const auto id = page.page_id ? page.page_id : default_page_id) put_u32(out.bytes, 0, *id, be);
  // Free space is a u64 at 24 in 64-bit layouts and a u32 at 12 in 32-bit ones.
  if (page.free_space) {
    if (layout.is_64_bit) {
      put_u64(out.bytes, 24, *page.free_space, be);
    } else {
      put_u32(out.bytes, 12, static_cast<std::uint32_t>(*page.free_space), be);
    }
  }
  // Type, block count and subheader count sit just before the pointer table; block count defaults
  // to rows plus pointers.
  put_u16(out.bytes, h - 8, page.type, be);
  put_u16(out.bytes, h - 6,
          page.block_count.value_or(
              static_cast<std::uint16_t>(page.row_count + page.subheaders.size())),
          be);
  put_u16(out.bytes, h - 4,
          page.subheader_count.value_or(static_cast<std::uint16_t>(page.subheaders.size())), be);

  std::uint64_t low = page_size;  // start of the lowest packed subheader
  // Packed subheaders go downward from the page end in pointer order, the first highest;
  // explicitly placed ones are checked only against the page end.
  for (std::size_t i = 0; i < page.subheaders.size(); ++i) {
    const Subheader& s = page.subheaders[i];
    std::uint64_t at = 0;
    if (s.offset) {
      at = *s.offset;
      if (at + s.bytes.size() > page_size) {
        throw std::invalid_argument("subheader placed past the page end");
      }
    } else {
      if (low < table_end + s.bytes.size()) throw std::invalid_argument("subheaders overflow page");
      low -= s.bytes.size();
      at = low;
    }
    put_bytes(out.bytes, at, s.bytes);
    out.subheader_offsets.push_back(at);
    const std::uint64_t ptr = h + i * p;
    // Overrides let a pointer disagree with where its bytes lie.
    const std::uint64_t off = s.pointer_offset.value_or(at);
    const std::uint64_t len = s.pointer_length.value_or(s.bytes.size());
    // Pointers are 8+8+1+1 bytes in 64-bit and 4+4+1+1 in 32-bit layouts, compression before type.
    if (layout.is_64_bit) {
      put_u64(out.bytes, ptr, off, be);
      put_u64(out.bytes, ptr + 8, len, be);
      put_u8(out.bytes, ptr + 16, s.compression);
      put_u8(out.bytes, ptr + 17, s.type);
    } else {
      put_u32(out.bytes, ptr, static_cast<std::uint32_t>(off), be);
      put_u32(out.bytes, ptr + 4, static_cast<std::uint32_t>(len), be);
      put_u8(out.bytes, ptr + 8, s.compression);
      put_u8(out.bytes, ptr + 9, s.type);
    }
  }

  const std::uint64_t start = default_data_start(page, layout, page_size);
  out.data_start = static_cast<std::uint32_t>(start);
  if (!page.rows.empty()) {
    // Rows must lie between the table end and the lowest packed subheader.
    if (start < table_end || start + page.rows.size() > low) {
      throw std::invalid_argument("rows overlap the pointer table or the subheaders");
    }
    put_bytes(out.bytes, start, page.rows);
  }
  // Catches any write that grew the buffer past page_size.
  if (out.bytes.size() != page_size) throw std::invalid_argument("page content exceeds the page");
  return out;
}

std::uint64_t SasFile::page_offset(std::size_t page) const {
  // Pages follow the header back to back: page 2 starts at header_size + 2 × page_size.
  return std::uint64_t{header.header_size} + std::uint64_t{header.page_size} * page;
}

std::uint64_t SasFile::pointer_offset(std::size_t page, std::size_t index) const {
  const WordLayout l = layout();
  return page_offset(page) + l.page_header_size() + std::uint64_t{l.pointer_size()} * index;
}

std::uint64_t SasFile::subheader_offset(std::size_t page, std::size_t index) const {
  // Renders the page to learn where packing put the subheader; a page or index out of range throws
  // from at().
  const RenderedPage r =
      render_page(pages.at(page), layout(), header.page_size, header.page_id(page));
  return page_offset(page) + r.subheader_offsets.at(index);
}

SasFile& SasFile::patch(std::uint64_t offset, Bytes bytes) {
  // Stored only; bytes() applies patches in the order added, after all pages.
  patches.emplace_back(offset, std::move(bytes));
  return *this;
}

Bytes SasFile::bytes() const {
  Bytes out = write_header(header, pages.size());
  out.resize(header.header_size, 0);
  out.reserve(out.size() + pages.size() * std::size_t{header.page_size});
  const WordLayout l = layout();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const RenderedPage r = render_page(pages[i], l, header.page_size, header.page_id(i));
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  }
  // Patches may write past the end and grow the image; later ones overwrite earlier ones.
  for (const auto& [offset, patch_bytes] : patches) sastest::patch(out, offset, patch_bytes);
  // size only shortens the image.
  if (size && out.size() > *size) out.resize(static_cast<std::size_t>(*size));
  return out;
}

void SasFile::write(const std::filesystem::path& path) const {
  // Patches and truncation need the whole image, so such files are built in memory first.
  if (!patches.empty() || size) {
    write_file(path, bytes());
    return;
  }
  // Page by page, so that large files never exist twice in memory.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path.string());
  auto put = [&](const Bytes& b) {
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  put(write_header(header, pages.size()));
  const WordLayout l = layout();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    put(render_page(pages[i], l, header.page_size, header.page_id(i)).bytes);
  }
  // Stream errors stick, so one check after the last write catches any failed one.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// ---------------------------------------------------------------------------------------------
// Cells and rows.

Column numeric(std::string name, std::string format, std::uint32_t width) {
  Column c;
  c.name = std::move(name);
  c.width = width;
  c.format = std::move(format);
  return c;
}

Column string(std::string name, std::uint32_t width, std::string format) {
  Column c = numeric(std::move(name), std::move(format), width);
  // Same as numeric but for the string type code.
  c.type_code = kString;
  return c;
}

Column with_format(Column column, std::string name, std::uint16_t width, std::uint16_t decimals) {
  column.format = std::move(name);
  column.format_width = width;
  column.format_decimals = decimals;
  return column;
}

std::vector<Column> with_offsets(std::vector<Column> columns) {
  // An unplaced column follows the previous column, given or placed, not the farthest one: widths
  // 8 and 4 with the second at 16 put an unplaced third at 20.
  std::uint64_t next = 0;
  for (Column& c : columns) {
    if (!c.offset) c.offset = static_cast<std::uint32_t>(next);
    next = std::uint64_t{*c.offset} + c.width;
  }
  return columns;
}

std::uint32_t row_length_of(const std::vector<Column>& columns) {
  // The farthest column end; an unset offset counts as 0.
  std::uint64_t end = 0;
  for (const Column& c : columns)
    end = std::max(end, std::uint64_t{c.offset.value_or(0)} + c.width);
  return static_cast<std::uint32_t>(end);
}

Bytes encode_number(double value, std::uint32_t width, bool big_endian) {
  if (width > 8) throw std::invalid_argument("number cell wider than 8 bytes");
  Bytes full;
  put_f64(full, 0, value, big_endian);
  // The most significant bytes come first in big-endian order and last in little-endian order.
  const auto first = big_endian ? full.begin() : full.end() - width;
  return Bytes(first, first + width);
}

Bytes encode_string(std::string_view text, std::uint32_t width, std::uint8_t pad) {
  Bytes out;
  put_text(out, 0, text, width, pad);
  return out;
}

double sas_missing(char code) {
  // Missing values are NaN patterns with a tag at bits 40 to 47: '.' and any unlisted code 0xFE,
  // '_' 0xFF, 'A' to 'Z' 0xFD down to 0xE4; 'B' gives 0xFFFFFC0000000000.
  std::uint64_t tag = 0xFE;  // '.'
  if (code == '_') tag = 0xFF;
  if (code >= 'A' && code <= 'Z') tag = 0xFD - static_cast<std::uint64_t>(code - 'A');
  return std::bit_cast<double>(0xFFFF000000000000ull | (tag << 40));
}

void encode_row_into(const std::vector<Column>& columns, const Row& row, bool big_endian,
                     std::span<std::uint8_t> out) {
  // Only the first min(row, columns) cells are written, each at its column offset (0 when unset),
  // and each must end inside `out`.
  for (std::size_t i = 0; i < row.size() && i < columns.size(); ++i) {
    const Column& c = columns[i];
    const std::size_t at = c.offset.value_or(0);
    if (at + c.width > out.size()) throw std::invalid_argument("column runs past the row");
    Bytes cell;
    if (const auto* d = std::get_if<double>(&row[i])) {
      cell = encode_number(*d, c.width, big_endian);
    } else if (const auto* s = std::get_if<std::string>(&row[i])) {
      cell = encode_string(*s, c.width);
    } else {
      // Raw cells are zero-padded or cut to the column width.
      cell = std::get<Bytes>(row[i]);
      cell.resize(c.width, 0);
    }
    std::copy(cell.begin(), cell.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

Bytes encode_row(const std::vector<Column>& columns, std::uint32_t row_length, const Row& row,
                 bool big_endian) {
  // The buffer reaches every column end so cells beyond row_length do not throw; the final resize
  // drops them.
  Bytes out(std::max(row_length, row_length_of(columns)), 0);
  encode_row_into(columns, row, big_endian, out);
  out.resize(row_length);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Data sets.

namespace {

// Rows that fit `room` bytes with one bit a row after them, as SAS fills its pages.
std::uint64_t rows_with_bitmap(std::uint64_t room, std::uint32_t row_length) {
  if (row_length == 0) return 0;
  // Estimates n at 8 bits a row plus 1 for the bitmap, then lowers it until rows and bitmap fit:
  // room 1000 with 100-byte rows gives 8000 / 801 = 9, and 900 + 2 bytes fit.
  std::uint64_t n = room * 8 / (std::uint64_t{row_length} * 8 + 1);
  while (n > 0 && n * row_length + (n + 7) / 8 > room) --n;
  return n;
}

std::uint64_t bitmap_bytes(std::uint64_t rows) { return (rows + 7) / 8; }

// Appends a packed subheader to the last page, opening a new page of `type` when it is full.
// `packed` holds the packed bytes of the last page and follows it; `reserve` pointers stay free
// for the page's closing pointer. Returns the subheader's place (page index, pointer index).
std::pair<std::size_t, std::size_t> pack(std::vector<Page>& pages, std::size_t& packed, Subheader s,
                                         std::uint16_t type, const WordLayout& layout,
                                         std::uint32_t page_size, std::size_t reserve = 0) {
  auto fits = [&](const Page& page) {
    // Pages with rows or raw bytes never take packed subheaders; the table counts the new pointer
    // plus the reserved ones.
    if (page.raw || !page.rows.empty()) return false;
    const std::uint64_t table =
        layout.page_header_size() + (page.subheaders.size() + 1 + reserve) * layout.pointer_size();
    return table + packed + s.bytes.size() <= page_size;
  };
  // `packed` must describe the last page, so it restarts at 0 with each new page; a subheader too
  // big for an empty page throws.
  if (pages.empty() || !fits(pages.back())) {
    pages.push_back(make_page(type));
    packed = 0;
    if (!fits(pages.back())) throw std::invalid_argument("subheader larger than a page");
  }
  packed += s.bytes.size();
  pages.back().subheaders.push_back(std::move(s));
  return {pages.size() - 1, pages.back().subheaders.size() - 1};
}

// The pointer SAS ends a page's pointer table with (compression 1): on a mix page an empty one at
// the lowest subheader, elsewhere one that spans the free bytes between table and subheaders.
// Returns the free bytes between the table and the subheaders.
std::uint64_t close_page(Page& page, const WordLayout& layout, std::uint32_t page_size, bool mix,
                         std::uint8_t type, bool write_pointer) {
  const std::uint64_t pointers = page.subheaders.size() + (write_pointer ? 1 : 0);
  const std::uint64_t table_end = layout.page_header_size() + pointers * layout.pointer_size();
  // Only packed bytes bound the free area. Non-mix: page 4096, 1000 packed, table ending at 200
  // gives a pointer at 200 of length 2896, and 2896 is returned. The pointer has no bytes, so the
  // packing is unchanged.
  const std::uint64_t low = page_size - packed_bytes(page);
  if (write_pointer) {
    Subheader t;
    t.compression = kPointerTruncated;
    t.type = mix ? 0 : type;
    t.pointer_offset = mix ? low : table_end;
    t.pointer_length = mix ? 0 : low - table_end;
    page.subheaders.push_back(std::move(t));
  }
  return low - table_end;
}

class RowSource {
 public:
  RowSource(const DatasetRecipe& options, std::vector<Column> columns, std::uint32_t row_length)
      : options_(options), columns_(std::move(columns)), row_length_(row_length) {
    // The first nonempty source wins: typed rows, then raw rows, then the generator with
    // generated_rows; with none the count is 0.
    if (!options.rows.empty()) {
      count_ = options.rows.size();
    } else if (!options.raw_rows.empty()) {
      count_ = options.raw_rows.size();
    } else if (options.generator) {
      count_ = options.generated_rows;
    }
    // Reaches every column end so encode_row_into never runs past it.
    scratch_.resize(std::max(row_length_, row_length_of(columns_)));
  }

  [[nodiscard]] std::uint64_t count() const { return count_; }

  // Appends row `index` (row-length bytes) to `out`.
  void append(std::uint64_t index, Bytes& out) {
    // Cleared each time so short raw rows and unset cells leave zeros; raw rows are cut to
    // scratch_, the generator sees only row_length_ bytes.
    std::fill(scratch_.begin(), scratch_.end(), 0);
    if (!options_.rows.empty()) {
      encode_row_into(columns_, options_.rows[index], options_.header.big_endian, scratch_);
    } else if (!options_.raw_rows.empty()) {
      const Bytes& raw = options_.raw_rows[index];
      std::copy_n(raw.begin(), std::min(raw.size(), scratch_.size()), scratch_.begin());
    } else {
      options_.generator(index, std::span(scratch_).first(row_length_));
    }
    out.insert(out.end(), scratch_.begin(), scratch_.begin() + row_length_);
  }

 private:
  // The recipe must outlive the source.
  const DatasetRecipe& options_;
  std::vector<Column> columns_;
  std::uint32_t row_length_;
  std::uint64_t count_ = 0;
  Bytes scratch_;
};

// Tags each metadata subheader so the last pass knows which places to record and which placeholder
// to rebuild.
enum class MetaKind : std::uint8_t {
  RowSize,
  ColumnSize,
  Counts,
  Text,
  Names,
  Attributes,
  FormatLabel
};

}  // namespace

std::uint64_t data_page_capacity(const WordLayout& layout, std::uint32_t page_size,
                                 std::uint32_t row_length) {
  // Zero when the page is no larger than its header.
  const std::uint32_t h = layout.page_header_size();
  return page_size > h ? rows_with_bitmap(page_size - h, row_length) : 0;
}

SasFile build_file(const DatasetRecipe& options) {
  SasFile file;
  file.header = options.header;
  const WordLayout layout = file.layout();
  const std::uint32_t page_size = options.header.page_size;
  const std::uint32_t h = layout.page_header_size();
  const std::uint32_t p = layout.pointer_size();
  const std::uint32_t w = layout.integer_size();
  // Leaves at least two pointers and 64 bytes beyond the header.
  if (page_size < h + 2 * p + 64) throw std::invalid_argument("page size too small");

  const std::vector<Column> columns = with_offsets(options.columns);
  const std::uint64_t row_length_field = options.row_length.value_or(row_length_of(columns));
  // The source's length is capped at 2^30 so its buffer stays bounded when a huge length field has
  // no rows; with rows the check below limits it anyway.
  RowSource source(options, columns,
                   static_cast<std::uint32_t>(std::min<std::uint64_t>(row_length_field, 1u << 30)));
  const std::uint64_t row_count = source.count();
  if (row_count > 0 && (row_length_field == 0 || row_length_field > page_size - h)) {
    throw std::invalid_argument("rows need a row length between 1 and the page's room");
  }
  const auto row_length = static_cast<std::uint32_t>(row_length_field);
  const bool compressed = options.storage == RowStorage::Compressed;

  // Texts, in SAS's order: the first block starts with 12 bytes of its own (size and character
  // set), then the compression text, two blank creator words, the creating step and the data-set
  // label; then each column's name, format and label.
  const std::size_t text_tail = layout.is_64_bit ? 12 : 8;
  // A block must fit one page beside two pointers, a signature word and the text tail; rounded
  // down to 4 and capped at 32000.
  const std::size_t text_room = page_size - h - 2 * p - w - text_tail;
  TextBlocks texts(std::min<std::size_t>(32000, text_room / 4 * 4), 12);
  std::string compression_text = options.compression_text;
  if (compressed && compression_text.empty()) compression_text = "SASYZCRL";
  // append, not add: each text keeps its own bytes, duplicates included.
  const TextRef compression_ref = texts.append(compression_text);
  const TextRef creator_ref = texts.append("        ");
  const TextRef creator_other_ref = texts.append("        ");
  const TextRef creator_proc_ref = texts.append("DATASTEP");
  const TextRef label_ref = texts.append(options.label);
  // The creator text is never empty, so the first block always exists for its prefix byte 11.
  texts.blocks().front()[11] = options.header.charset_code;
  std::vector<TextRef> names;
  struct FormatLabel {
    TextRef format, label;
    std::uint16_t width, decimals;
  };
  std::vector<FormatLabel> format_labels;
  std::vector<ColumnAttributes> attributes;
  std::uint64_t name_length_sum = 0;
  std::uint16_t max_name = 0, max_label = 0;
  for (const Column& c : columns) {
    names.push_back(texts.append(c.name));
    const TextRef format = texts.append(c.format);
    format_labels.push_back({format, texts.append(c.label), c.format_width, c.format_decimals});
    // Names over 8 bytes are flagged as long.
    attributes.push_back({*c.offset, c.width, c.type_code, c.name.size() > 8});
    name_length_sum += c.name.size();
    max_name = std::max<std::uint16_t>(max_name, static_cast<std::uint16_t>(c.name.size()));
    max_label = std::max<std::uint16_t>(max_label, static_cast<std::uint16_t>(c.label.size()));
  }

  // Order here is the order on the metadata pages. The row-size and counts subheaders are
  // placeholders of their final length, rebuilt at the end with the same length, so the packing
  // done now stays valid.
  std::vector<std::pair<Subheader, MetaKind>> metadata;
  if (options.write_row_size) {
    RowSizeFields placeholder;
    placeholder.length = options.row_size_length;
    metadata.emplace_back(row_size_subheader(layout, placeholder), MetaKind::RowSize);
  }
  if (options.write_column_size) {
    metadata.emplace_back(
        column_size_subheader(layout, options.column_count.value_or(columns.size())),
        MetaKind::ColumnSize);
  }
  if (options.write_subheader_counts) {
    metadata.emplace_back(subheader_counts_subheader(layout, {}), MetaKind::Counts);
  }
  std::uint64_t max_text_size = 0;
  for (const Bytes& block : texts.blocks()) {
    metadata.emplace_back(column_text_subheader(layout, block, true), MetaKind::Text);
    max_text_size = std::max<std::uint64_t>(max_text_size, block.size());
  }
  // Room for list entries beside header, two pointers and the lists' 28- or 20-byte frame; names
  // need 8 bytes each, attributes 16 or 12.
  const std::size_t list_room = page_size - h - 2 * p - (layout.is_64_bit ? 28 : 20);
  const std::size_t names_per = options.max_entries_per_subheader.value_or(list_room / 8);
  for (std::size_t i = 0; i < names.size(); i += names_per) {
    const std::size_t n = std::min(names_per, names.size() - i);
    metadata.emplace_back(column_names_subheader(layout, std::span(names).subspan(i, n)),
                          MetaKind::Names);
  }
  const std::size_t attrs_per =
      options.max_entries_per_subheader.value_or(list_room / (layout.is_64_bit ? 16 : 12));
  // Columns in the first attributes subheader; the rest are reported separately.
  const std::uint64_t first_attributes = std::min<std::uint64_t>(attrs_per, attributes.size());
  for (std::size_t i = 0; i < attributes.size(); i += attrs_per) {
    const std::size_t n = std::min(attrs_per, attributes.size() - i);
    metadata.emplace_back(column_attributes_subheader(layout, std::span(attributes).subspan(i, n)),
                          MetaKind::Attributes);
  }
  if (options.write_format_label) {
    for (const FormatLabel& f : format_labels) {
      metadata.emplace_back(format_label_subheader(layout, f.format, f.label, f.width, f.decimals),
                            MetaKind::FormatLabel);
    }
  }

  // Metadata pages; each keeps room for its closing pointer.
  std::vector<Page>& pages = file.pages;
  // With closing pointers, each page keeps one slot free for it.
  const std::size_t reserve = options.truncated_pointer ? 1 : 0;
  std::size_t packed = 0;
  std::vector<std::pair<std::size_t, std::size_t>> meta_places;  // (page, pointer), from 0
  for (auto& [subheader, kind] : metadata) {
    const bool listed =
        kind == MetaKind::Text || kind == MetaKind::Names || kind == MetaKind::Attributes;
    // Default type 1 for compressed data sets and for text, names and attribute lists, else 0.
    subheader.type = options.metadata_type_byte.value_or(compressed || listed ? 1 : 0);
    meta_places.push_back(
        pack(pages, packed, std::move(subheader), kPageMeta, layout, page_size, reserve));
  }
  // A file always has a metadata page, even with nothing to pack.
  if (pages.empty()) pages.push_back(make_page(kPageMeta));
  const std::size_t meta_pages = pages.size();

  // Rows.
  const std::uint64_t capacity = data_page_capacity(layout, page_size, row_length);
  // Reported as the mix-page row count unless a storage below changes it.
  std::uint64_t mix_rows = capacity;
  std::uint64_t next = 0;
  // Places of the first and the last row, (page, pointer or row), from 0.
  std::optional<std::pair<std::size_t, std::size_t>> first_row, last_row;
  auto note_row = [&](std::size_t page, std::size_t index) {
    if (!first_row) first_row = {page, index};
    last_row = {page, index};
  };
  auto close_meta_pages = [&](std::size_t end, std::uint8_t type) {
    for (std::size_t i = 0; i < end; ++i) {
      pages[i].free_space =
          close_page(pages[i], layout, page_size, false, type, options.truncated_pointer);
    }
  };
  auto fill_data_pages = [&] {
    // Also capped at 0xFFFF, the limit of the u16 block count.
    const std::uint64_t per_page =
        std::min<std::uint64_t>({capacity, options.rows_per_page.value_or(0xFFFF), 0xFFFF});
    while (next < row_count) {
      Page page = make_page(kPageData);
      page.rows.reserve(static_cast<std::size_t>(per_page * row_length));
      for (; next < row_count && page.row_count < per_page; ++next, ++page.row_count) {
        source.append(next, page.rows);
        // pages.size() is the index this page gets once pushed.
        note_row(pages.size(), page.row_count);
      }
      // Deducts the bitmap of a full page even when fewer rows are on it.
      page.free_space = page_size - h - page.rows.size() - bitmap_bytes(capacity);
      pages.push_back(std::move(page));
    }
  };
  switch (options.storage) {
    case RowStorage::DataPages:
      close_meta_pages(meta_pages, 0);
      fill_data_pages();
      break;
    case RowStorage::MixPage: {
      // The last metadata page becomes the mix page and is closed later with its empty pointer.
      close_meta_pages(meta_pages - 1, 0);
      Page* mix = &pages.back();
      auto mix_room = [&](const Page& page) -> std::uint64_t {
        const std::uint64_t start = page_data_start(layout, page.subheaders.size() + reserve);
        const std::uint64_t low = page_size - packed_bytes(page);
        return low > start ? low - start : 0;
      };
      // When not one row fits beside the subheaders, that page is closed normally and a fresh page
      // becomes the mix page; `mix` is taken again because push_back may move the pages.
      mix_rows = rows_with_bitmap(mix_room(*mix), row_length);
      if (row_length != 0 && mix_rows == 0) {
        mix->free_space = close_page(*mix, layout, page_size, false, 0, options.truncated_pointer);
        pages.push_back(Page{});
        mix = &pages.back();
        mix_rows = rows_with_bitmap(mix_room(*mix), row_length);
      }
      mix->type = kPageMix;
      // Measured before the closing pointer is added; the reserve already counted it.
      const std::uint64_t room = mix_room(*mix);
      close_page(*mix, layout, page_size, true, 0, options.truncated_pointer);
      const std::size_t mix_index = pages.size() - 1;
      for (; next < row_count && mix->row_count < mix_rows; ++next, ++mix->row_count) {
        source.append(next, mix->rows);
        // Rows on a mix page are numbered after all its pointers, the closing one included.
        note_row(mix_index, mix->subheaders.size() + mix->row_count);
      }
      mix->free_space = room - mix->rows.size() - bitmap_bytes(mix_rows);
      fill_data_pages();
      break;
    }
    case RowStorage::Subheaders: {
      close_meta_pages(meta_pages, 0);
      // At least one row per group; a page stops at rows_per_page or when the next group no longer
      // fits.
      const std::uint32_t per_subheader = std::max<std::uint32_t>(1, options.rows_per_subheader);
      const std::uint64_t cap = options.rows_per_page.value_or(0xFFFF);
      const std::size_t first_row_page = pages.size();
      while (next < row_count) {
        Page page = make_page(options.row_page_type);
        std::size_t page_packed = 0;
        while (next < row_count && page.row_count < cap) {
          const std::uint64_t n =
              std::min<std::uint64_t>({per_subheader, row_count - next, cap - page.row_count});
          const std::uint64_t table = h + (page.subheaders.size() + 1 + reserve) * p;
          if (table + page_packed + n * row_length > page_size) break;
          page_packed += n * row_length;
          Bytes rows;
          for (std::uint64_t k = 0; k < n; ++k) source.append(next++, rows);
          note_row(pages.size(), page.subheaders.size());
          page.subheaders.push_back(row_subheader(rows));
          page.row_count += static_cast<std::uint32_t>(n);
        }
        // A page with no group means one group exceeds an empty page; without this the loop would
        // never end.
        if (page.subheaders.empty())
          throw std::invalid_argument("row subheader larger than a page");
        page.free_space = close_page(page, layout, page_size, false, 1, options.truncated_pointer);
        pages.push_back(std::move(page));
      }
      // Reports the rows on the first row page.
      if (pages.size() > first_row_page) mix_rows = pages[first_row_page].row_count;
      break;
    }
    case RowStorage::Compressed: {
      Bytes row;
      for (; next < row_count; ++next) {
        row.clear();
        source.append(next, row);
        // A compressed row is used only when strictly shorter; otherwise, or with no compressor,
        // it is stored plain.
        const Bytes compressed_row = options.compressor ? options.compressor(row) : Bytes{};
        Subheader s = options.compressor && compressed_row.size() < row.size()
                          ? compressed_row_subheader(compressed_row)
                          : row_subheader(row);
        // Rows continue packing on the metadata pages and share `packed` with the metadata.
        const auto place = pack(pages, packed, std::move(s), kPageMeta, layout, page_size, reserve);
        note_row(place.first, place.second);
      }
      close_meta_pages(pages.size(), 1);
      if (options.write_comp_page) {
        // SAS's second page of a compressed data set: type 0x9000, one empty pointer.
        Page comp = make_page(kPageComp);
        // The single pointer has no bytes and the explicit offset 0.
        comp.subheaders.emplace_back();
        comp.subheaders.back().offset = 0;
        comp.block_count = 2;
        comp.free_space = 1;
        // Inserted as the second page, so every recorded place on page 1 or later moves one page
        // on; page 0 stays.
        pages.insert(pages.begin() + 1, std::move(comp));
        auto shift = [](std::pair<std::size_t, std::size_t>& place) {
          if (place.first >= 1) ++place.first;
        };
        for (auto& place : meta_places) shift(place);
        if (first_row) shift(*first_row);
        if (last_row) shift(*last_row);
      }
      break;
    }
  }

  // The row-size and subheader-counts subheaders, now that every place is known.
  auto place_of = [](std::optional<std::pair<std::size_t, std::size_t>> place) {
    // Places become 1-based in page and pointer; a missing one is the default place.
    return place ? SubheaderPlace{place->first + 1, static_cast<std::uint16_t>(place->second + 1)}
                 : SubheaderPlace{};
  };
  SubheaderCounts counts;
  counts.max_text_size = max_text_size;
  RowSizeFields fields;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    const SubheaderPlace at = place_of(meta_places[i]);
    auto span = [&](SubheaderPlace& first, SubheaderPlace& last) {
      // The first subheader of a kind sets first, each one sets last.
      if (first.page == 0) first = at;
      last = at;
    };
    switch (metadata[i].second) {
      case MetaKind::ColumnSize:
        fields.column_size = at;
        break;
      case MetaKind::Text:
        span(counts.text_first, counts.text_last);
        break;
      case MetaKind::Names:
        span(counts.names_first, counts.names_last);
        break;
      case MetaKind::Attributes:
        span(counts.attributes_first, counts.attributes_last);
        break;
      case MetaKind::FormatLabel:
        if (fields.first_format.page == 0) fields.first_format = at;
        break;
      default:
        break;
    }
    // Ends as the last metadata subheader in list order.
    fields.last_metadata = at;
  }
  fields.first_row = place_of(first_row);
  fields.last_row = place_of(last_row);
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    // Rebuilt subheaders keep the type byte set while packing.
    Subheader& target = pages[meta_places[i].first].subheaders[meta_places[i].second];
    if (metadata[i].second == MetaKind::Counts) {
      const std::uint8_t type = target.type;
      target = subheader_counts_subheader(layout, counts);
      target.type = type;
    } else if (metadata[i].second == MetaKind::RowSize) {
      fields.row_length = row_length_field;
      fields.total_rows = options.total_rows.value_or(row_count);
      fields.mix_page_rows = options.mix_page_rows.value_or(mix_rows);
      fields.label = label_ref;
      fields.compression = compression_ref;
      fields.length = options.row_size_length;
      fields.compressed = compressed;
      fields.subheader_total = metadata.size() + (compressed ? row_count + 2 : 3);
      fields.column_count_first = first_attributes;
      fields.column_count_rest = attributes.size() - first_attributes;
      fields.name_length_sum = name_length_sum;
      fields.page_size = page_size;
      fields.first_page_id = file.header.page_id(0);
      fields.block_head = {0, 8, 4};
      fields.creator = creator_ref;
      fields.creator_other = creator_other_ref;
      fields.creator_proc = creator_proc_ref;
      fields.max_name_length = max_name;
      fields.max_label_length = max_label;
      // Compressed data sets report 0 rows per data page.
      fields.data_page_rows =
          compressed ? 0 : static_cast<std::uint16_t>(std::min<std::uint64_t>(capacity, 0xFFFF));
      const std::uint8_t type = target.type;
      target = row_size_subheader(layout, fields);
      target.type = type;
    }
  }
  return file;
}

Bytes build_dataset(const DatasetRecipe& options) { return build_file(options).bytes(); }

Bytes simple_dataset(std::vector<Column> columns, std::vector<Row> rows, HeaderOptions header) {
  // Everything but header, columns and rows keeps the recipe defaults.
  DatasetRecipe options;
  options.header = std::move(header);
  options.columns = std::move(columns);
  options.rows = std::move(rows);
  return build_dataset(options);
}

}  // namespace sastest
