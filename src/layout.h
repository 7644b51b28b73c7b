// Metadata subheaders and the column layout: the MetadataAccumulator filled page by page during
// the metadata pass, the column assembly, and the column classification by display format. The
// column and layout types themselves are public (sas7bdat/layout.h).
#pragma once

#include <sas7bdat/layout.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.h"
#include "error.h"
#include "header.h"

namespace sas7bdat {

[[nodiscard]] LogicalType classify_column_format(std::uint8_t type_code,
                                                 std::optional<std::string_view> format);

// What the subheader parser needs of the header: word-size constants and byte order.
struct ReadContext {
  std::uint32_t integer_size = 8;
  std::uint32_t page_header_size = 40;
  std::uint32_t pointer_size = 24;
  bool is_64_bit = true;
  bool big_endian = false;
};
[[nodiscard]] constexpr ReadContext read_context(const WordLayout& words, bool big_endian) {
  return {words.integer_size, words.page_header_size, words.pointer_size, words.is_64_bit,
          big_endian};
}

// The raw record of one column as the subheaders describe it (zero where nothing was given).
struct ColumnDescriptor {
  std::uint64_t index = 0;
  std::uint32_t offset = 0;
  std::uint32_t width = 0;
  TextRef name;
  TextRef label;
  TextRef format;
  std::uint8_t type_code = 0;
  friend bool operator==(const ColumnDescriptor&, const ColumnDescriptor&) = default;
};

// Everything the metadata subheaders of a file say, gathered page by page in file order.
// `backing_bytes` is the number of page bytes the file really holds: the column count, the
// descriptor list and the text blocks may never grow beyond what that many bytes can describe,
// so a hostile file fails instead of exhausting memory.
struct MetadataAccumulator {
  MetadataAccumulator(TextDecoder text_decoder, std::uint64_t file_page_bytes)
      : decoder(text_decoder), backing_bytes(file_page_bytes) {}

  bool row_size_seen = false;
  std::uint64_t total_rows = 0;
  std::uint64_t mix_page_rows = 0;
  std::uint32_t row_len = 0;
  TextRef compression_ref;
  TextRef label_ref;

  TextBlocks text;
  TextDecoder decoder;
  std::vector<ColumnDescriptor> descriptors;

  bool column_size_seen = false;
  std::uint32_t column_count = 0;

  std::uint64_t names_taken = 0;
  std::uint64_t attributes_taken = 0;
  std::uint64_t formats_taken = 0;

  // Pointers marked as holding a compressed row (compression byte 4).
  std::uint64_t compressed_row_pointers = 0;

  std::uint64_t backing_bytes = 0;
};

// What a page's pointer table says of its rows, kept by the metadata pass, so that opening can
// plan a page of a compressed data set whose rows are all compressed (or deleted) without
// reading it again. Pointers that are empty or lie outside the page or inside its pointer
// table are passed over, as planning passes them over.
struct PageRowPointers {
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::uint32_t compressed = 0;           // pointers to compressed rows
  std::uint32_t last_compressed = kNone;  // the index of the last of them
  std::uint32_t deleted = 0;              // pointers to deleted compressed rows
  std::uint32_t deleted_before_last = 0;  // of those, the ones before last_compressed
  // The first pointer whose meaning needs the page's bytes (rows stored uncompressed, or a
  // compression mode that planning refuses).
  std::uint32_t first_other = kNone;
  friend bool operator==(const PageRowPointers&, const PageRowPointers&) = default;
};

// Adds the metadata subheaders of one page (page_size bytes) to the accumulator, and says what
// its pointers say of its rows in `row_pointers` (when it succeeds).
[[nodiscard]] Result<void> parse_metadata_subheaders(MetadataAccumulator& acc,
                                                     const ReadContext& ctx,
                                                     std::span<const std::uint8_t> page,
                                                     PageRowPointers& row_pointers);
[[nodiscard]] Result<void> parse_metadata_subheaders(MetadataAccumulator& acc,
                                                     const ReadContext& ctx,
                                                     std::span<const std::uint8_t> page);

// One entry of a page's subheader pointer table; offsets are from the page start.
struct SubheaderPointer {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint8_t compression = 0;
  std::uint8_t type = 0;
};
// Whether the pointer's subheader holds bytes and lies inside a page of page_size bytes, after
// its pointer table (which ends at table_end): the pointers row planning looks at.
[[nodiscard]] inline bool points_into_page(const SubheaderPointer& ptr, std::uint64_t table_end,
                                           std::uint64_t page_size) {
  return ptr.length != 0 && ptr.offset >= table_end && ptr.offset <= page_size &&
         ptr.length <= page_size - ptr.offset;
}
// Reads the pointer at `entry` (pointer-size bytes the caller has checked).
[[nodiscard]] inline SubheaderPointer read_subheader_pointer(const std::uint8_t* entry,
                                                             bool is_64_bit, bool big_endian) {
  if (is_64_bit) {
    return {load_u64(entry, big_endian), load_u64(entry + 8, big_endian), entry[16], entry[17]};
  }
  return {load_u32(entry, big_endian), load_u32(entry + 4, big_endian), entry[8], entry[9]};
}
// The pointer format of one word size and byte order, fixed at compile time: loops over a
// page's pointer table (one entry per row in a compressed data set) then test neither per entry.
template <bool Is64Bit, bool BigEndian>
struct PointerFormat {
  static constexpr std::uint32_t kSize = Is64Bit ? 24 : 12;
  [[nodiscard]] static SubheaderPointer read(const std::uint8_t* entry) {
    return read_subheader_pointer(entry, Is64Bit, BigEndian);
  }
  [[nodiscard]] static std::uint8_t compression(const std::uint8_t* entry) {
    return entry[Is64Bit ? 16 : 8];
  }
  // Whether the length field is 0, which needs no byte order.
  [[nodiscard]] static bool empty(const std::uint8_t* entry) {
    if constexpr (Is64Bit) {
      std::uint64_t v;
      std::memcpy(&v, entry + 8, sizeof v);
      return v == 0;
    } else {
      std::uint32_t v;
      std::memcpy(&v, entry + 4, sizeof v);
      return v == 0;
    }
  }
};
// f(PointerFormat<is_64_bit, big_endian>{}).
template <typename F>
decltype(auto) with_pointer_format(bool is_64_bit, bool big_endian, F&& f) {
  if (is_64_bit) {
    return big_endian ? f(PointerFormat<true, true>{}) : f(PointerFormat<true, false>{});
  }
  return big_endian ? f(PointerFormat<false, true>{}) : f(PointerFormat<false, false>{});
}
// The number of pointer-table entries that a page can hold and declares.
[[nodiscard]] inline std::uint64_t page_pointer_count(std::size_t page_size,
                                                      std::uint32_t page_header_size,
                                                      std::uint32_t pointer_size,
                                                      std::uint16_t subheader_count) {
  const std::uint64_t fit =
      page_size > page_header_size ? (page_size - page_header_size) / pointer_size : 0;
  return std::min<std::uint64_t>(subheader_count, fit);
}

// The signature of the subheader at `bytes` (at least 4 bytes): the u32 at its start, or in
// 64-bit big-endian files the next 4 bytes when that u32 is FFFFFFFF and 8 bytes are there.
[[nodiscard]] std::uint32_t subheader_signature(std::span<const std::uint8_t> bytes, bool is_64_bit,
                                                bool big_endian);

namespace signature {
inline constexpr std::uint32_t kRowSize = 0xF7F7F7F7;
inline constexpr std::uint32_t kColumnSize = 0xF6F6F6F6;
inline constexpr std::uint32_t kColumnText = 0xFFFFFFFD;
inline constexpr std::uint32_t kColumnNames = 0xFFFFFFFF;
inline constexpr std::uint32_t kColumnAttributes = 0xFFFFFFFC;
inline constexpr std::uint32_t kFormatAndLabel = 0xFFFFFBFE;
inline constexpr std::uint32_t kSubheaderCounts = 0xFFFFFC00;
inline constexpr std::uint32_t kColumnList = 0xFFFFFFFE;
}  // namespace signature

struct AssembledColumns {
  std::vector<ColumnInfo> columns;
  CompressionKind compression = CompressionKind::Uncompressed;
  std::optional<std::string> label;  // the data-set label
};

// The column list, compression kind and data-set label from a finished metadata pass.
[[nodiscard]] Result<AssembledColumns> assemble_columns(const MetadataAccumulator& acc);

// The layout from the header facts, the row-size facts of the accumulator and the columns.
[[nodiscard]] DatasetLayout build_dataset_layout(const FileHeader& header,
                                                 const MetadataAccumulator& acc,
                                                 std::vector<ColumnInfo> columns,
                                                 CompressionKind compression);

}  // namespace sas7bdat
