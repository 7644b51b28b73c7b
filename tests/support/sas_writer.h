// Test-support writer of SAS7BDAT images, in memory or on disk: the file header in either word
// size and byte order, pages of any type with subheader pointers and rows, every metadata
// subheader, data sets declared by their columns and rows (stored contiguously, on mix pages, in
// row subheaders or compressed by a caller's compressor), and raw patches for deliberately broken
// variants. Three levels, each usable alone: bytes and subheaders, pages and files (SasFile), and
// data sets (DatasetRecipe, simple_dataset). Data sets carry what SAS itself writes (the header
// texts and stamps, page identifiers and free-space counts, the closing pointer of every page
// with subheaders, the subheader-counts subheader, the creator texts and every row-size field
// whose meaning is known), so that other readers accept them too. Test code: a layout that cannot
// be written throws std::invalid_argument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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
  // Follows the release text in the release block; empty: the host SAS names for the layout
  // ("Linux" for 64-bit and big-endian files, "X64_7PRO" for 32-bit little-endian ones).
  std::string host;
  // Identifies the file's pages: page i carries file_id XOR (i + 1), as SAS numbers them.
  std::uint32_t file_id = 0x2C5A8E40;

  [[nodiscard]] std::uint8_t effective_word_size_byte() const;
  [[nodiscard]] std::uint8_t effective_alignment_byte() const;
  // The layout the bytes written declare (word size from byte 32, order from `big_endian`).
  [[nodiscard]] WordLayout layout() const;
  // 4 when byte 35 is '3', else 0.
  [[nodiscard]] std::uint32_t alignment_shift() const;
  [[nodiscard]] std::string effective_host() const;
  // The identifier SAS writes at the start of page `index`.
  [[nodiscard]] std::uint32_t page_id(std::uint64_t index) const {
    return file_id ^ static_cast<std::uint32_t>(index + 1);
  }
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
// Subheaders.

// Subheader signatures (the u32 at the start of a subheader).
inline constexpr std::uint32_t kSigRowSize = 0xF7F7F7F7;
inline constexpr std::uint32_t kSigColumnSize = 0xF6F6F6F6;
inline constexpr std::uint32_t kSigSubheaderCounts = 0xFFFFFC00;
inline constexpr std::uint32_t kSigColumnText = 0xFFFFFFFD;
inline constexpr std::uint32_t kSigColumnNames = 0xFFFFFFFF;
inline constexpr std::uint32_t kSigColumnAttributes = 0xFFFFFFFC;
inline constexpr std::uint32_t kSigFormatLabel = 0xFFFFFBFE;
inline constexpr std::uint32_t kSigColumnList = 0xFFFFFFFE;

// Compression bytes of a subheader pointer.
inline constexpr std::uint8_t kPointerPlain = 0;
inline constexpr std::uint8_t kPointerTruncated = 1;
inline constexpr std::uint8_t kPointerCompressed = 4;

// One subheader of a page and the pointer that describes it.
struct Subheader {
  Bytes bytes;
  std::uint8_t compression = kPointerPlain;
  std::uint8_t type = 0;  // 0 for metadata, 1 for rows
  // Where the bytes go in the page; default: packed downwards from the end of the page.
  std::optional<std::uint64_t> offset;
  // Values written into the pointer in place of the real offset and length.
  std::optional<std::uint64_t> pointer_offset;
  std::optional<std::uint64_t> pointer_length;
};

// A reference into the column-text blocks: block index, offset within the block, length.
struct TextRef {
  std::uint16_t block = 0;
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
  friend bool operator==(const TextRef&, const TextRef&) = default;
};

// Collects texts into column-text blocks. A block is closed when the next text would take it past
// max_block_size bytes. Every block starts with `prefix` zero bytes (SAS keeps the block's size
// and the character set there; column_text_subheader fills in the size).
class TextBlocks {
 public:
  explicit TextBlocks(std::size_t max_block_size = 32000, std::size_t prefix = 0)
      : max_block_size_(max_block_size), prefix_(prefix) {}
  // An empty text gives the zero reference (no text). Every text starts at a multiple of 4.
  // add shares the bytes of an identical text already stored; append always stores the text
  // anew, as SAS does.
  TextRef add(std::string_view text);
  TextRef append(std::string_view text);
  [[nodiscard]] const std::vector<Bytes>& blocks() const { return blocks_; }
  [[nodiscard]] std::vector<Bytes>& blocks() { return blocks_; }

 private:
  std::size_t max_block_size_;
  std::size_t prefix_;
  std::vector<Bytes> blocks_;
};

// The signature as SAS writes it: 4 bytes in the 32-bit layout; in the 64-bit layout 8 bytes,
// the signature sign-extended to 64 bits (F7F7F7F7 and F6F6F6F6 followed by four zero bytes).
[[nodiscard]] Bytes signature_bytes(const WordLayout& layout, std::uint32_t signature);

// A subheader's place in the file as SAS counts it: page and pointer, both from 1 (0 for none).
struct SubheaderPlace {
  std::uint64_t page = 0;
  std::uint16_t index = 0;
  friend bool operator==(const SubheaderPlace&, const SubheaderPlace&) = default;
};

struct RowSizeFields {
  std::uint64_t row_length = 0;
  std::uint64_t total_rows = 0;
  std::uint64_t mix_page_rows = 0;
  TextRef label;
  TextRef compression;
  std::optional<std::uint64_t> length;  // default 808 (64-bit) or 480 (32-bit) bytes
  // The fields SAS writes beside those the reader uses; all zero leaves them out.
  bool compressed = false;
  std::uint64_t subheader_total = 0;  // metadata subheaders plus 3, or plus rows and 2 compressed
  std::uint64_t column_count_first = 0;  // columns of the first attributes subheader
  std::uint64_t column_count_rest = 0;   // columns of the later ones
  std::uint64_t name_length_sum = 0;
  std::uint64_t page_size = 0;
  std::uint32_t first_page_id = 0;
  SubheaderPlace column_size;
  SubheaderPlace last_metadata;
  SubheaderPlace first_row;
  SubheaderPlace last_row;
  SubheaderPlace first_format;
  TextRef block_head;  // bytes 8 to 11 of the first text block
  TextRef creator;     // the creator texts: two blank words and the creating step
  TextRef creator_other;
  TextRef creator_proc;
  std::uint16_t max_name_length = 0;
  std::uint16_t max_label_length = 0;
  std::uint16_t data_page_rows = 0;  // rows a data page holds (uncompressed data sets)
};

// Where each kind of column subheader lies: the subheader-counts subheader (FFFFFC00).
struct SubheaderCounts {
  std::uint64_t max_text_size = 0;  // the size field of the largest column-text block
  SubheaderPlace attributes_first, attributes_last;
  SubheaderPlace text_first, text_last;
  SubheaderPlace names_first, names_last;
};

struct ColumnAttributes {
  std::uint64_t offset = 0;
  std::uint32_t width = 0;
  std::uint8_t type_code = 0;
  bool long_name = false;  // a name of more than 8 bytes (SAS flags it in the entry)
};

// Metadata subheaders with every field the reader uses; the lengths are those SAS writes.
// Fields that do not fit a shorter `length` are left out.
[[nodiscard]] Subheader row_size_subheader(const WordLayout& layout, const RowSizeFields& fields);
[[nodiscard]] Subheader column_size_subheader(const WordLayout& layout, std::uint64_t count);
[[nodiscard]] Subheader subheader_counts_subheader(const WordLayout& layout,
                                                   const SubheaderCounts& counts);
// Signature followed by the block: a TextRef offset counts from the end of the signature. With
// `sized`, the block's first two bytes get its size and the subheader ends with the zero bytes
// SAS leaves after a block (12 in the 64-bit layout, 8 in the 32-bit one).
[[nodiscard]] Subheader column_text_subheader(const WordLayout& layout,
                                              std::span<const std::uint8_t> block,
                                              bool sized = false);
// Both lists carry their size after the signature, as SAS writes them.
[[nodiscard]] Subheader column_names_subheader(const WordLayout& layout,
                                               std::span<const TextRef> names);
[[nodiscard]] Subheader column_attributes_subheader(const WordLayout& layout,
                                                    std::span<const ColumnAttributes> columns);
[[nodiscard]] Subheader format_label_subheader(const WordLayout& layout, TextRef format,
                                               TextRef label, std::uint16_t format_width = 0,
                                               std::uint16_t format_decimals = 0);
// Any signature followed by zero bytes up to `length` bytes in all.
[[nodiscard]] Subheader signature_subheader(const WordLayout& layout, std::uint32_t signature,
                                            std::size_t length);
// Rows in a subheader: uncompressed (compression 0, type 1) or one compressed row (4, type 1).
[[nodiscard]] Subheader row_subheader(std::span<const std::uint8_t> rows);
[[nodiscard]] Subheader compressed_row_subheader(std::span<const std::uint8_t> compressed);

// ---------------------------------------------------------------------------------------------
// Pages.

// Page types: bits 8 to 11 give the kind; 0x9000 (or bit 12) marks a page without rows.
inline constexpr std::uint16_t kPageMeta = 0x0000;
inline constexpr std::uint16_t kPageData = 0x0100;
inline constexpr std::uint16_t kPageMix = 0x0200;
inline constexpr std::uint16_t kPageAmd = 0x0400;
inline constexpr std::uint16_t kPageMetc = 0x4000;
inline constexpr std::uint16_t kPageComp = 0x9000;

struct Page {
  std::uint16_t type = kPageMeta;
  std::vector<Subheader> subheaders;  // pointers in this order; bytes packed from the page end
  Bytes rows;                         // written from the data start on
  std::uint32_t row_count = 0;        // rows held in `rows`, for the default block count
  // Default: the page header size for data pages, else page_data_start of the pointers.
  std::optional<std::uint32_t> data_start;
  std::optional<std::uint16_t> block_count;      // default: row_count + subheaders
  std::optional<std::uint16_t> subheader_count;  // default: subheaders.size()
  std::optional<Bytes> raw;  // the whole page as given, zero-padded or cut to the page size
  // The page identifier (default: the one the file gives the page's index, see
  // HeaderOptions::page_id) and the free-space count SAS keeps in the page header (default 0).
  std::optional<std::uint32_t> page_id;
  std::optional<std::uint64_t> free_space;
};

[[nodiscard]] inline Page make_page(std::uint16_t type) {
  Page page;
  page.type = type;
  return page;
}

// Where the rows of a page with `pointers` subheader pointers begin: after the pointer table,
// rounded up to a multiple of 8.
[[nodiscard]] std::uint32_t page_data_start(const WordLayout& layout, std::uint64_t pointers);

struct RenderedPage {
  Bytes bytes;
  std::vector<std::uint64_t> subheader_offsets;  // from the page start, in pointer order
  std::uint32_t data_start = 0;
};

[[nodiscard]] RenderedPage render_page(const Page& page, const WordLayout& layout,
                                       std::uint32_t page_size,
                                       std::optional<std::uint32_t> default_page_id = {});

// Whether one more packed subheader of `length` bytes, with its pointer, fits on the page.
[[nodiscard]] bool page_has_room(const Page& page, const WordLayout& layout,
                                 std::uint32_t page_size, std::size_t length);

// A whole file: header, pages, then patches; the page count written defaults to pages.size().
struct SasFile {
  HeaderOptions header;
  std::vector<Page> pages;
  std::vector<std::pair<std::uint64_t, Bytes>> patches;  // applied in order after rendering
  std::optional<std::uint64_t> size;                     // cut the image to this many bytes

  [[nodiscard]] WordLayout layout() const { return header.layout(); }
  [[nodiscard]] std::uint64_t page_offset(std::size_t page) const;
  // File offsets of a subheader pointer and of the subheader's bytes.
  [[nodiscard]] std::uint64_t pointer_offset(std::size_t page, std::size_t index) const;
  [[nodiscard]] std::uint64_t subheader_offset(std::size_t page, std::size_t index) const;
  SasFile& patch(std::uint64_t offset, Bytes bytes);

  [[nodiscard]] Bytes bytes() const;
  void write(const std::filesystem::path& path) const;
};

// ---------------------------------------------------------------------------------------------
// Cells and rows.

inline constexpr std::uint8_t kNumeric = 1;
inline constexpr std::uint8_t kString = 2;

struct Column {
  std::string name;  // empty: no name reference
  std::uint8_t type_code = kNumeric;
  std::uint32_t width = 8;
  // The format's name as stored (empty: no format reference). SAS stores the name alone
  // ("DATE") with its width and decimals beside it; a text such as "DATE9." is stored as given.
  std::string format;
  std::string label;                    // empty: no label reference
  std::optional<std::uint32_t> offset;  // default: right after the previous column
  std::uint16_t format_width = 0;
  std::uint16_t format_decimals = 0;
};

[[nodiscard]] Column numeric(std::string name, std::string format = {}, std::uint32_t width = 8);
[[nodiscard]] Column string(std::string name, std::uint32_t width, std::string format = {});
// The column with a format as SAS stores it: the name, its width and its decimals.
[[nodiscard]] Column with_format(Column column, std::string name, std::uint16_t width,
                                 std::uint16_t decimals = 0);
// The columns with every offset filled in, in declaration order.
[[nodiscard]] std::vector<Column> with_offsets(std::vector<Column> columns);
// The end of the furthest column of columns whose offsets are filled in.
[[nodiscard]] std::uint32_t row_length_of(const std::vector<Column>& columns);

// A number cell holds the most significant `width` bytes (1 to 8) of the double.
[[nodiscard]] Bytes encode_number(double value, std::uint32_t width, bool big_endian);
// A text cell is cut to `width` bytes and padded with `pad`.
[[nodiscard]] Bytes encode_string(std::string_view text, std::uint32_t width,
                                  std::uint8_t pad = ' ');
// SAS missing values: '.', '_' or 'A' to 'Z'; all are NaNs.
[[nodiscard]] double sas_missing(char code = '.');

// A double goes through encode_number, a text through encode_string, bytes are copied (cut or
// zero-padded), whatever the column's type.
using Cell = std::variant<double, std::string, Bytes>;
using Row = std::vector<Cell>;

// Encodes a row over columns with filled-in offsets; `out` holds the row (bytes beyond the
// columns stay as they are).
void encode_row_into(const std::vector<Column>& columns, const Row& row, bool big_endian,
                     std::span<std::uint8_t> out);
[[nodiscard]] Bytes encode_row(const std::vector<Column>& columns, std::uint32_t row_length,
                               const Row& row, bool big_endian);

// ---------------------------------------------------------------------------------------------
// Data sets.

enum class RowStorage : std::uint8_t {
  DataPages,   // metadata pages, then data pages
  MixPage,     // rows after the metadata on the last metadata page (a mix page), then data pages
  Subheaders,  // uncompressed row subheaders on pages of row_page_type
  Compressed,  // one subheader per row after the metadata on meta pages
};

// Compresses one row; used for Compressed storage.
using Compressor = std::function<Bytes(std::span<const std::uint8_t>)>;
// Writes row `index` into `row` (row-length bytes, zero on entry).
using RowGenerator = std::function<void(std::uint64_t index, std::span<std::uint8_t> row)>;

struct DatasetRecipe {
  HeaderOptions header;
  std::vector<Column> columns;
  // The rows, taken from the first source that has any: cells encoded by the columns, bytes
  // already encoded (cut or zero-padded to the row length), or a generator.
  std::vector<Row> rows;
  std::vector<Bytes> raw_rows;
  std::uint64_t generated_rows = 0;
  RowGenerator generator;

  std::string label;             // the data-set label
  std::string compression_text;  // Compressed storage: "SASYZCRL" when empty
  RowStorage storage = RowStorage::DataPages;
  // Compressed storage. A row whose compressed form is not shorter than the row, and every row
  // when there is no compressor, is stored uncompressed (compression 0, type 1) as SAS does.
  Compressor compressor;
  // End every page that has subheaders with the closing pointer SAS writes (compression 1): on
  // a mix page an empty one at the lowest subheader, elsewhere one that spans the free bytes
  // between the pointer table and the subheaders.
  bool truncated_pointer = true;
  // Write the subheader-counts subheader (FFFFFC00) after the column-size subheader.
  bool write_subheader_counts = true;
  // Compressed storage: SAS's second page, of type 0x9000, without rows.
  bool write_comp_page = true;
  std::uint16_t row_page_type = kPageMix;      // Subheaders storage
  std::uint32_t rows_per_subheader = 1;        // Subheaders storage
  std::optional<std::uint32_t> rows_per_page;  // cap per data page or row-subheader page

  // Values written into the row-size and column-size subheaders in place of the computed ones.
  std::optional<std::uint64_t> row_length;
  std::optional<std::uint64_t> total_rows;
  std::optional<std::uint64_t> mix_page_rows;
  std::optional<std::uint64_t> column_count;
  std::optional<std::uint64_t> row_size_length;  // length of the row-size subheader
  bool write_row_size = true;
  bool write_column_size = true;
  bool write_format_label = true;
  // Entries per column-names and column-attributes subheader; default: as many as a page holds.
  std::optional<std::uint32_t> max_entries_per_subheader;
  // Type byte of every metadata subheader pointer; default as SAS writes them: 1 for the text,
  // names and attributes subheaders of uncompressed data sets and for all of them in compressed
  // ones, 0 otherwise.
  std::optional<std::uint8_t> metadata_type_byte;
};

// Rows a data page of `page_size` bytes holds: SAS leaves room after the rows for one bit a row.
[[nodiscard]] std::uint64_t data_page_capacity(const WordLayout& layout, std::uint32_t page_size,
                                               std::uint32_t row_length);

// The data set as pages, still open to changes before bytes() or write().
[[nodiscard]] SasFile build_file(const DatasetRecipe& options);
[[nodiscard]] Bytes build_dataset(const DatasetRecipe& options);
// A valid uncompressed data set (64-bit little-endian unless the header says otherwise).
[[nodiscard]] Bytes simple_dataset(std::vector<Column> columns, std::vector<Row> rows,
                                   HeaderOptions header = {});

// ---------------------------------------------------------------------------------------------
// Whole images and broken variants.

// Overwrites bytes at an offset (the image grows when the patch runs past its end).
void patch(Bytes& image, std::uint64_t offset, std::span<const std::uint8_t> bytes);
void patch(Bytes& image, std::uint64_t offset, std::initializer_list<std::uint8_t> bytes);
// The first `size` bytes of an image (all of it when shorter).
[[nodiscard]] Bytes truncated(Bytes image, std::size_t size);

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace sastest
