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

namespace sastest {

// ---------------------------------------------------------------------------------------------
// Subheaders.

TextRef TextBlocks::add(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > max_block_size_ || text.size() > 0xFFFF) {
    throw std::invalid_argument("text longer than a column-text block");
  }
  // Identical texts share their bytes.
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const Bytes& block = blocks_[b];
    for (std::size_t at = 0; at + text.size() <= block.size(); at += 4) {
      if (std::memcmp(block.data() + at, text.data(), text.size()) == 0) {
        return {static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(at),
                static_cast<std::uint16_t>(text.size())};
      }
    }
  }
  if (blocks_.empty() || blocks_.back().size() + text.size() > max_block_size_ ||
      blocks_.back().size() + text.size() > 0xFFFF) {
    blocks_.emplace_back();
  }
  Bytes& block = blocks_.back();
  const std::size_t at = block.size();
  block.insert(block.end(), text.begin(), text.end());
  block.resize((block.size() + 3) / 4 * 4, 0);
  return {static_cast<std::uint16_t>(blocks_.size() - 1), static_cast<std::uint16_t>(at),
          static_cast<std::uint16_t>(text.size())};
}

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

Subheader metadata(const WordLayout& layout, std::uint32_t signature, std::size_t length) {
  Subheader s;
  s.bytes = signature_bytes(layout, signature);
  s.bytes.resize(length, 0);
  return s;
}

// Writes an integer field of the layout's integer size when the subheader holds it.
void put_int(Bytes& out, std::size_t offset, std::uint64_t value, const WordLayout& layout) {
  if (offset + layout.integer_size() > out.size()) return;
  if (layout.is_64_bit) {
    put_u64(out, offset, value, layout.big_endian);
  } else {
    put_u32(out, offset, static_cast<std::uint32_t>(value), layout.big_endian);
  }
}

void put_ref(Bytes& out, std::size_t offset, TextRef ref, bool big_endian) {
  if (offset + 6 > out.size()) return;
  put_u16(out, offset, ref.block, big_endian);
  put_u16(out, offset + 2, ref.offset, big_endian);
  put_u16(out, offset + 4, ref.length, big_endian);
}

}  // namespace

Subheader row_size_subheader(const WordLayout& layout, const RowSizeFields& fields) {
  const bool wide = layout.is_64_bit;
  const std::size_t length = fields.length.value_or(wide ? 808 : 480);
  Subheader s = metadata(layout, kSigRowSize, length);
  put_int(s.bytes, wide ? 40 : 20, fields.row_length, layout);
  put_int(s.bytes, wide ? 48 : 24, fields.total_rows, layout);
  put_int(s.bytes, wide ? 120 : 60, fields.mix_page_rows, layout);
  if (length >= 130) {
    put_ref(s.bytes, length - 130, fields.label, layout.big_endian);
    put_ref(s.bytes, length - 118, fields.compression, layout.big_endian);
  }
  return s;
}

Subheader column_size_subheader(const WordLayout& layout, std::uint64_t count) {
  Subheader s = metadata(layout, kSigColumnSize, layout.is_64_bit ? 24 : 12);
  put_int(s.bytes, layout.integer_size(), count, layout);
  return s;
}

Subheader column_text_subheader(const WordLayout& layout, std::span<const std::uint8_t> block) {
  Subheader s = metadata(layout, kSigColumnText, layout.integer_size());
  s.bytes.insert(s.bytes.end(), block.begin(), block.end());
  return s;
}

Subheader column_names_subheader(const WordLayout& layout, std::span<const TextRef> names) {
  const std::size_t start = layout.is_64_bit ? 16 : 12;
  const std::size_t tail = layout.is_64_bit ? 12 : 8;
  Subheader s = metadata(layout, kSigColumnNames, start + 8 * names.size() + tail);
  for (std::size_t i = 0; i < names.size(); ++i) {
    put_ref(s.bytes, start + 8 * i, names[i], layout.big_endian);
  }
  return s;
}

Subheader column_attributes_subheader(const WordLayout& layout,
                                      std::span<const ColumnAttributes> columns) {
  const bool wide = layout.is_64_bit;
  const std::size_t start = wide ? 16 : 12;
  const std::size_t entry = wide ? 16 : 12;
  const std::size_t tail = wide ? 12 : 8;
  Subheader s = metadata(layout, kSigColumnAttributes, start + entry * columns.size() + tail);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::size_t at = start + entry * i;
    put_int(s.bytes, at, columns[i].offset, layout);
    put_u32(s.bytes, at + (wide ? 8 : 4), columns[i].width, layout.big_endian);
    put_u8(s.bytes, at + (wide ? 14 : 10), columns[i].type_code);
  }
  return s;
}

Subheader format_label_subheader(const WordLayout& layout, TextRef format, TextRef label) {
  const bool wide = layout.is_64_bit;
  Subheader s = metadata(layout, kSigFormatLabel, wide ? 64 : 52);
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
  return (type & 0x9000) == 0 && type <= 0x3FFF && ((type >> 8) & 0x0F) == 1;
}

std::uint64_t align8(std::uint64_t v) { return (v + 7) / 8 * 8; }

// The pointer count the reader derives from the subheader-count field.
std::uint64_t readable_pointers(const Page& page, const WordLayout& layout,
                                std::uint32_t page_size) {
  const std::uint64_t count = page.subheader_count.value_or(page.subheaders.size());
  const std::uint64_t h = layout.page_header_size();
  const std::uint64_t room = page_size > h ? (page_size - h) / layout.pointer_size() : 0;
  return std::min(count, room);
}

// `extra` counts pointers about to be added.
std::uint64_t default_data_start(const Page& page, const WordLayout& layout,
                                 std::uint32_t page_size, std::uint64_t extra = 0) {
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
    if (!s.offset) total += s.bytes.size();
  }
  return total;
}

// Whether one more packed subheader of `length` bytes fits, given the bytes already packed.
bool has_room(const Page& page, const WordLayout& layout, std::uint32_t page_size,
              std::size_t packed, std::size_t length) {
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
  return static_cast<std::uint32_t>(
      align8(layout.page_header_size() + pointers * layout.pointer_size()));
}

bool page_has_room(const Page& page, const WordLayout& layout, std::uint32_t page_size,
                   std::size_t length) {
  return has_room(page, layout, page_size, packed_bytes(page), length);
}

RenderedPage render_page(const Page& page, const WordLayout& layout, std::uint32_t page_size) {
  RenderedPage out;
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
  put_u16(out.bytes, h - 8, page.type, be);
  put_u16(out.bytes, h - 6,
          page.block_count.value_or(
              static_cast<std::uint16_t>(page.row_count + page.subheaders.size())),
          be);
  put_u16(out.bytes, h - 4,
          page.subheader_count.value_or(static_cast<std::uint16_t>(page.subheaders.size())), be);

  std::uint64_t low = page_size;  // start of the lowest packed subheader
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
    const std::uint64_t off = s.pointer_offset.value_or(at);
    const std::uint64_t len = s.pointer_length.value_or(s.bytes.size());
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
    if (start < table_end || start + page.rows.size() > low) {
      throw std::invalid_argument("rows overlap the pointer table or the subheaders");
    }
    put_bytes(out.bytes, start, page.rows);
  }
  if (out.bytes.size() != page_size) throw std::invalid_argument("page content exceeds the page");
  return out;
}

std::uint64_t SasFile::page_offset(std::size_t page) const {
  return std::uint64_t{header.header_size} + std::uint64_t{header.page_size} * page;
}

std::uint64_t SasFile::pointer_offset(std::size_t page, std::size_t index) const {
  const WordLayout l = layout();
  return page_offset(page) + l.page_header_size() + std::uint64_t{l.pointer_size()} * index;
}

std::uint64_t SasFile::subheader_offset(std::size_t page, std::size_t index) const {
  const RenderedPage r = render_page(pages.at(page), layout(), header.page_size);
  return page_offset(page) + r.subheader_offsets.at(index);
}

SasFile& SasFile::patch(std::uint64_t offset, Bytes bytes) {
  patches.emplace_back(offset, std::move(bytes));
  return *this;
}

Bytes SasFile::bytes() const {
  Bytes out = write_header(header, pages.size());
  out.resize(header.header_size, 0);
  out.reserve(out.size() + pages.size() * std::size_t{header.page_size});
  const WordLayout l = layout();
  for (const Page& page : pages) {
    const RenderedPage r = render_page(page, l, header.page_size);
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  }
  for (const auto& [offset, patch_bytes] : patches) sastest::patch(out, offset, patch_bytes);
  if (size && out.size() > *size) out.resize(static_cast<std::size_t>(*size));
  return out;
}

void SasFile::write(const std::filesystem::path& path) const {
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
  for (const Page& page : pages) put(render_page(page, l, header.page_size).bytes);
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
  c.type_code = kString;
  return c;
}

std::vector<Column> with_offsets(std::vector<Column> columns) {
  std::uint64_t next = 0;
  for (Column& c : columns) {
    if (!c.offset) c.offset = static_cast<std::uint32_t>(next);
    next = std::uint64_t{*c.offset} + c.width;
  }
  return columns;
}

std::uint32_t row_length_of(const std::vector<Column>& columns) {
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
  std::uint64_t tag = 0xFE;  // '.'
  if (code == '_') tag = 0xFF;
  if (code >= 'A' && code <= 'Z') tag = 0xFD - static_cast<std::uint64_t>(code - 'A');
  return std::bit_cast<double>(0xFFFF000000000000ull | (tag << 40));
}

void encode_row_into(const std::vector<Column>& columns, const Row& row, bool big_endian,
                     std::span<std::uint8_t> out) {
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
      cell = std::get<Bytes>(row[i]);
      cell.resize(c.width, 0);
    }
    std::copy(cell.begin(), cell.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

Bytes encode_row(const std::vector<Column>& columns, std::uint32_t row_length, const Row& row,
                 bool big_endian) {
  Bytes out(std::max(row_length, row_length_of(columns)), 0);
  encode_row_into(columns, row, big_endian, out);
  out.resize(row_length);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Data sets.

namespace {

// Appends a packed subheader to the last page, opening a new page of `type` when it is full.
// `packed` holds the packed bytes of the last page and follows it.
void pack(std::vector<Page>& pages, std::size_t& packed, Subheader s, std::uint16_t type,
          const WordLayout& layout, std::uint32_t page_size) {
  if (pages.empty() || !has_room(pages.back(), layout, page_size, packed, s.bytes.size())) {
    pages.push_back(make_page(type));
    packed = 0;
    if (!has_room(pages.back(), layout, page_size, packed, s.bytes.size())) {
      throw std::invalid_argument("subheader larger than a page");
    }
  }
  packed += s.bytes.size();
  pages.back().subheaders.push_back(std::move(s));
}

class RowSource {
 public:
  RowSource(const DatasetSpec& options, std::vector<Column> columns, std::uint32_t row_length)
      : options_(options), columns_(std::move(columns)), row_length_(row_length) {
    if (!options.rows.empty()) {
      count_ = options.rows.size();
    } else if (!options.raw_rows.empty()) {
      count_ = options.raw_rows.size();
    } else if (options.generator) {
      count_ = options.generated_rows;
    }
    scratch_.resize(std::max(row_length_, row_length_of(columns_)));
  }

  [[nodiscard]] std::uint64_t count() const { return count_; }

  // Appends row `index` (row-length bytes) to `out`.
  void append(std::uint64_t index, Bytes& out) {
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
  const DatasetSpec& options_;
  std::vector<Column> columns_;
  std::uint32_t row_length_;
  std::uint64_t count_ = 0;
  Bytes scratch_;
};

// Where the first row of a mix page would start and how many rows fit before its subheaders.
std::uint64_t mix_rows_that_fit(const Page& page, const WordLayout& layout, std::uint32_t page_size,
                                std::uint32_t row_length) {
  const std::uint64_t start = page_data_start(layout, page.subheaders.size());
  const std::uint64_t low = page_size - packed_bytes(page);
  return low > start ? (low - start) / row_length : 0;
}

}  // namespace

SasFile build_file(const DatasetSpec& options) {
  SasFile file;
  file.header = options.header;
  const WordLayout layout = file.layout();
  const std::uint32_t page_size = options.header.page_size;
  const std::uint32_t h = layout.page_header_size();
  const std::uint32_t p = layout.pointer_size();
  if (page_size < h + p + 64) throw std::invalid_argument("page size too small");

  const std::vector<Column> columns = with_offsets(options.columns);
  const std::uint64_t row_length_field = options.row_length.value_or(row_length_of(columns));
  RowSource source(options, columns,
                   static_cast<std::uint32_t>(std::min<std::uint64_t>(row_length_field, 1u << 30)));
  const std::uint64_t row_count = source.count();
  if (row_count > 0 && (row_length_field == 0 || row_length_field > page_size - h)) {
    throw std::invalid_argument("rows need a row length between 1 and the page's room");
  }
  const auto row_length = static_cast<std::uint32_t>(row_length_field);

  // Texts: the compression text first, as SAS keeps it at the start of the first block.
  const std::size_t text_room = page_size - h - p - layout.integer_size();
  TextBlocks texts(std::min<std::size_t>(32000, text_room / 4 * 4));
  std::string compression_text = options.compression_text;
  if (options.storage == RowStorage::Compressed && compression_text.empty()) {
    compression_text = "SASYZCRL";
  }
  const TextRef compression_ref = texts.add(compression_text);
  const TextRef label_ref = texts.add(options.label);
  std::vector<TextRef> names;
  std::vector<std::pair<TextRef, TextRef>> format_labels;
  std::vector<ColumnAttributes> attributes;
  for (const Column& c : columns) {
    names.push_back(texts.add(c.name));
    const TextRef format = texts.add(c.format);
    format_labels.emplace_back(format, texts.add(c.label));
    attributes.push_back({*c.offset, c.width, c.type_code});
  }

  std::vector<Subheader> metadata;
  if (options.write_row_size) {
    RowSizeFields placeholder;
    placeholder.length = options.row_size_length;
    metadata.push_back(row_size_subheader(layout, placeholder));
  }
  if (options.write_column_size) {
    metadata.push_back(
        column_size_subheader(layout, options.column_count.value_or(columns.size())));
  }
  for (const Bytes& block : texts.blocks()) {
    metadata.push_back(column_text_subheader(layout, block));
  }
  const std::size_t list_room = page_size - h - p - (layout.is_64_bit ? 28 : 20);
  const std::size_t names_per = options.max_entries_per_subheader.value_or(list_room / 8);
  for (std::size_t i = 0; i < names.size(); i += names_per) {
    const std::size_t n = std::min(names_per, names.size() - i);
    metadata.push_back(column_names_subheader(layout, std::span(names).subspan(i, n)));
  }
  const std::size_t attrs_per =
      options.max_entries_per_subheader.value_or(list_room / (layout.is_64_bit ? 16 : 12));
  for (std::size_t i = 0; i < attributes.size(); i += attrs_per) {
    const std::size_t n = std::min(attrs_per, attributes.size() - i);
    metadata.push_back(column_attributes_subheader(layout, std::span(attributes).subspan(i, n)));
  }
  if (options.write_format_label) {
    for (const auto& [format, label] : format_labels) {
      metadata.push_back(format_label_subheader(layout, format, label));
    }
  }

  std::vector<Page>& pages = file.pages;
  std::size_t row_size_page = 0;
  std::size_t packed = 0;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    metadata[i].type = options.metadata_type_byte;
    pack(pages, packed, std::move(metadata[i]), kPageMeta, layout, page_size);
    if (i == 0) row_size_page = pages.size() - 1;
  }
  if (pages.empty()) pages.push_back(make_page(kPageMeta));

  // Rows.
  const std::uint64_t data_page_rows = row_length ? (page_size - h) / row_length : 0;
  std::uint64_t mix_rows = data_page_rows;
  std::uint64_t next = 0;
  auto fill_data_pages = [&] {
    const std::uint64_t per_page =
        std::min<std::uint64_t>({data_page_rows, options.rows_per_page.value_or(0xFFFF), 0xFFFF});
    while (next < row_count) {
      Page page = make_page(kPageData);
      page.rows.reserve(static_cast<std::size_t>(per_page * row_length));
      for (; next < row_count && page.row_count < per_page; ++next, ++page.row_count) {
        source.append(next, page.rows);
      }
      pages.push_back(std::move(page));
    }
  };
  switch (options.storage) {
    case RowStorage::DataPages:
      fill_data_pages();
      break;
    case RowStorage::MixPage: {
      if (row_length == 0) break;
      Page* mix = &pages.back();
      mix_rows = mix_rows_that_fit(*mix, layout, page_size, row_length);
      if (mix_rows == 0) {
        pages.push_back(Page{});
        mix = &pages.back();
        mix_rows = data_page_rows;
      }
      mix->type = kPageMix;
      for (; next < row_count && mix->row_count < mix_rows; ++next, ++mix->row_count) {
        source.append(next, mix->rows);
      }
      fill_data_pages();
      break;
    }
    case RowStorage::Subheaders: {
      const std::uint32_t per_subheader = std::max<std::uint32_t>(1, options.rows_per_subheader);
      const std::uint64_t cap = options.rows_per_page.value_or(0xFFFF);
      const std::size_t first_row_page = pages.size();
      while (next < row_count) {
        Page page = make_page(options.row_page_type);
        std::size_t page_packed = 0;
        while (next < row_count && page.row_count < cap) {
          const std::uint64_t n =
              std::min<std::uint64_t>({per_subheader, row_count - next, cap - page.row_count});
          if (!has_room(page, layout, page_size, page_packed, n * row_length)) break;
          page_packed += n * row_length;
          Bytes rows;
          for (std::uint64_t k = 0; k < n; ++k) source.append(next++, rows);
          page.subheaders.push_back(row_subheader(rows));
          page.row_count += static_cast<std::uint32_t>(n);
        }
        if (page.subheaders.empty())
          throw std::invalid_argument("row subheader larger than a page");
        pages.push_back(std::move(page));
      }
      if (pages.size() > first_row_page) mix_rows = pages[first_row_page].row_count;
      break;
    }
    case RowStorage::Compressed: {
      Bytes row;
      for (; next < row_count; ++next) {
        row.clear();
        source.append(next, row);
        const Bytes compressed = options.compressor ? options.compressor(row) : Bytes{};
        Subheader s = options.compressor && compressed.size() < row.size()
                          ? compressed_row_subheader(compressed)
                          : row_subheader(row);
        pack(pages, packed, std::move(s), kPageMeta, layout, page_size);
      }
      if (options.truncated_pointer) {
        Subheader t;
        t.compression = kPointerTruncated;
        t.type = 1;
        pack(pages, packed, t, kPageMeta, layout, page_size);
        t.pointer_offset = page_data_start(layout, pages.back().subheaders.size());
        t.pointer_length = 8;
        pages.back().subheaders.back() = t;
      }
      break;
    }
  }

  if (options.write_row_size) {
    RowSizeFields fields;
    fields.row_length = row_length_field;
    fields.total_rows = options.total_rows.value_or(row_count);
    fields.mix_page_rows = options.mix_page_rows.value_or(mix_rows);
    fields.label = label_ref;
    fields.compression = compression_ref;
    fields.length = options.row_size_length;
    Subheader row_size = row_size_subheader(layout, fields);
    row_size.type = options.metadata_type_byte;
    pages[row_size_page].subheaders.front() = std::move(row_size);
  }
  return file;
}

Bytes build_dataset(const DatasetSpec& options) { return build_file(options).bytes(); }

Bytes simple_dataset(std::vector<Column> columns, std::vector<Row> rows, HeaderOptions header) {
  DatasetSpec options;
  options.header = std::move(header);
  options.columns = std::move(columns);
  options.rows = std::move(rows);
  return build_dataset(options);
}

}  // namespace sastest
