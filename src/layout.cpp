/*
 * Turns the metadata subheaders of a file's pages into column descriptions and the data-set
 * layout. A caller feeds each page, in file order, to parse_metadata_subheaders, which walks the
 * page's pointer table, dispatches each plain subheader by signature into the shared
 * MetadataAccumulator, and records what the pointers say about compressed and deleted rows. Growth
 * of descriptors and text is capped by the accumulator's backing_bytes. Once every page is read,
 * assemble_columns resolves the stored text references into ColumnInfo values, and
 * build_dataset_layout merges those with header facts; classify_column_format picks a logical type
 * from a column's type code and display format.
 */
#include "layout.h"

#include "utf8.h"

namespace sas7bdat {
namespace {

// A column is described at least by an 8-byte name entry, so a file's pages can never describe
// more descriptors than this.
constexpr std::uint64_t kSmallestColumnRecord = 8;

// Used when a subheader is too short to hold the named field, e.g. "row length exceeds bounds".
ReaderError bounds_error(std::string_view field) {
  return ReaderError::metadata(std::string(field) + " exceeds bounds");
}

// Reads three consecutive u16 fields, in order, at p, p+2 and p+4, so the caller must have checked
// six bytes.
TextRef load_text_ref(const std::uint8_t* p, bool big_endian) {
  return {load_u16(p, big_endian), load_u16(p + 2, big_endian), load_u16(p + 4, big_endian)};
}

// Entry count of a table that starts `fixed` bytes before the end of a subheader of `len`.
std::uint64_t entry_count(std::uint64_t len, std::uint64_t fixed, std::uint64_t entry_size) {
  // Example: len 100, fixed 28, entry_size 8 gives (100-28)/8 = 9 entries. A len below fixed gives
  // 0 instead of wrapping around.
  return len < fixed ? 0 : (len - fixed) / entry_size;
}

// The descriptor at `index`, extending the list when needed; fails when the list would grow
// beyond what the file's pages can describe.
Result<ColumnDescriptor*> descriptor_at(MetadataAccumulator& acc, std::uint64_t index) {
  if (index >= acc.descriptors.size()) {
    // Every column needs at least an 8-byte entry, so with backing_bytes 4096 the highest index
    // allowed is 511.
    if (index >= acc.backing_bytes / kSmallestColumnRecord) {
      return std::unexpected(
          ReaderError::metadata("column descriptors exceed what the file can hold"));
    }
    const std::size_t old_size = acc.descriptors.size();
    acc.descriptors.resize(static_cast<std::size_t>(index) + 1);
    // New descriptors are numbered by position, so a column that never receives a name still gets
    // its own index for the "COL<n>" fallback.
    for (std::size_t i = old_size; i < acc.descriptors.size(); ++i) acc.descriptors[i].index = i;
  }
  // The pointer is into the vector and a later resize invalidates it, so callers write through it
  // before calling descriptor_at again.
  return &acc.descriptors[static_cast<std::size_t>(index)];
}

// Each length check comes before the load it guards, and nothing in acc changes until every check
// passes, so a short subheader leaves the accumulator untouched. The two text refs are measured
// from the subheader's end: with len 480, the label ref is at 350 and the compression ref at 362.
Result<void> parse_row_size(MetadataAccumulator& acc, const ReadContext& ctx,
                            std::span<const std::uint8_t> sh) {
  const bool be = ctx.big_endian;
  const std::size_t len = sh.size();
  std::uint64_t row_len = 0;
  std::uint64_t total_rows = 0;
  std::uint64_t mix_rows = 0;
  if (ctx.is_64_bit) {
    if (len < 48) return std::unexpected(bounds_error("row length"));
    row_len = load_u64(sh.data() + 40, be);
    if (len < 56) return std::unexpected(bounds_error("total rows"));
    total_rows = load_u64(sh.data() + 48, be);
    if (len < 128) return std::unexpected(bounds_error("rows per page"));
    mix_rows = load_u64(sh.data() + 120, be);
    // acc.row_len is u32; the 32-bit branch loads a u32 and so cannot exceed this.
    if (row_len > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ReaderError::metadata("row length exceeds u32"));
    }
  } else {
    if (len < 24) return std::unexpected(bounds_error("row length"));
    row_len = load_u32(sh.data() + 20, be);
    if (len < 28) return std::unexpected(bounds_error("total rows"));
    total_rows = load_u32(sh.data() + 24, be);
    if (len < 64) return std::unexpected(bounds_error("rows per page"));
    mix_rows = load_u32(sh.data() + 60, be);
  }
  if (len < 130) {
    return std::unexpected(ReaderError::metadata("row size subheader missing label ref"));
  }
  // A later row-size subheader overwrites every field set by an earlier one.
  acc.row_size_seen = true;
  acc.row_len = static_cast<std::uint32_t>(row_len);
  acc.total_rows = total_rows;
  acc.mix_page_rows = mix_rows;
  acc.label_ref = load_text_ref(sh.data() + len - 130, be);
  acc.compression_ref = load_text_ref(sh.data() + len - 118, be);
  return {};
}

Result<void> parse_column_size(MetadataAccumulator& acc, const ReadContext& ctx,
                               std::span<const std::uint8_t> sh) {
  std::uint64_t count = 0;
  std::uint64_t attribute_entry_size = 0;
  if (ctx.is_64_bit) {
    if (sh.size() < 16) return std::unexpected(bounds_error("column count"));
    count = load_u64(sh.data() + 8, ctx.big_endian);
    if (count > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ReaderError::metadata("column count exceeds u32"));
    }
    attribute_entry_size = 16;
  } else {
    if (sh.size() < 8) return std::unexpected(bounds_error("column count"));
    count = load_u32(sh.data() + 4, ctx.big_endian);
    attribute_entry_size = 12;
  }
  // Every column has an attribute entry somewhere in the file's pages.
  if (count > acc.backing_bytes / attribute_entry_size) {
    return std::unexpected(ReaderError::metadata("column count " + std::to_string(count) +
                                                 " exceeds what the file can hold"));
  }
  acc.column_size_seen = true;
  acc.column_count = static_cast<std::uint32_t>(count);
  if (count > 0) {
    // Pre-sizes the descriptor list to count entries, so every declared column has a descriptor
    // even if no name or attribute entry reaches it.
    if (auto d = descriptor_at(acc, count - 1); !d) return std::unexpected(std::move(d.error()));
  }
  return {};
}

Result<void> parse_column_text(MetadataAccumulator& acc, const ReadContext& ctx,
                               std::span<const std::uint8_t> sh) {
  // Skips the leading signature word. The caller guarantees at least integer_size bytes, so
  // subspan cannot overrun.
  const auto text = sh.subspan(ctx.integer_size);
  // The budget is backing_bytes minus text already stored; std::min keeps the subtraction from
  // wrapping once stored text reaches the budget.
  if (text.size() > acc.backing_bytes - std::min(acc.backing_bytes, acc.text.bytes.size())) {
    return std::unexpected(ReaderError::metadata("column text exceeds what the file can hold"));
  }
  acc.text.bytes.insert(acc.text.bytes.end(), text.begin(), text.end());
  // ends holds cumulative end offsets, so block i spans from ends[i-1] (or 0) up to ends[i].
  acc.text.ends.push_back(acc.text.bytes.size());
  return {};
}

Result<void> parse_column_names(MetadataAccumulator& acc, const ReadContext& ctx,
                                std::span<const std::uint8_t> sh) {
  const std::uint64_t start = ctx.is_64_bit ? 16 : 12;
  // The fixed part is the 16- or 12-byte start plus a trailing 12 or 8 bytes, so entry count-1
  // ends before the tail. Example: a 64-bit subheader of 100 bytes holds 9 names.
  const std::uint64_t count = entry_count(sh.size(), ctx.is_64_bit ? 28 : 20, 8);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto d = descriptor_at(acc, acc.names_taken + i);
    if (!d) return std::unexpected(std::move(d.error()));
    (*d)->name = load_text_ref(sh.data() + start + i * 8, ctx.big_endian);
  }
  // Numbering carries across subheaders, so the k-th name in file order belongs to column k.
  acc.names_taken += count;
  return {};
}

Result<void> parse_column_attributes(MetadataAccumulator& acc, const ReadContext& ctx,
                                     std::span<const std::uint8_t> sh) {
  const bool be = ctx.big_endian;
  const std::uint64_t start = ctx.is_64_bit ? 16 : 12;
  const std::uint64_t size = ctx.is_64_bit ? 16 : 12;
  // Example: a 32-bit subheader of 80 bytes holds (80-20)/12 = 5 entries.
  const std::uint64_t count = entry_count(sh.size(), ctx.is_64_bit ? 28 : 20, size);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = sh.data() + start + i * size;
    std::uint64_t offset = 0;
    std::uint32_t width = 0;
    std::uint8_t type_code = 0;
    if (ctx.is_64_bit) {
      offset = load_u64(e, be);
      width = load_u32(e + 8, be);
      type_code = e[14];
      // ColumnDescriptor::offset is u32, so a larger 64-bit offset is refused rather than
      // truncated.
      if (offset > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ReaderError::metadata("column offset exceeds u32"));
      }
    } else {
      offset = load_u32(e, be);
      width = load_u32(e + 4, be);
      type_code = e[10];
    }
    auto d = descriptor_at(acc, acc.attributes_taken + i);
    if (!d) return std::unexpected(std::move(d.error()));
    (*d)->offset = static_cast<std::uint32_t>(offset);
    (*d)->width = width;
    (*d)->type_code = type_code;
  }
  acc.attributes_taken += count;
  return {};
}

Result<void> parse_format_and_label(MetadataAccumulator& acc, const ReadContext& ctx,
                                    std::span<const std::uint8_t> sh) {
  const std::size_t format_at = ctx.is_64_bit ? 46 : 34;
  const std::size_t label_at = ctx.is_64_bit ? 52 : 40;
  // Both checks are needed because either ref could lie beyond a short subheader.
  if (sh.size() < format_at + 6) return std::unexpected(bounds_error("column format ref"));
  if (sh.size() < label_at + 6) return std::unexpected(bounds_error("column label ref"));
  // Each such subheader describes one column, taken in file order.
  auto d = descriptor_at(acc, acc.formats_taken);
  if (!d) return std::unexpected(std::move(d.error()));
  (*d)->format = load_text_ref(sh.data() + format_at, ctx.big_endian);
  (*d)->label = load_text_ref(sh.data() + label_at, ctx.big_endian);
  acc.formats_taken += 1;
  return {};
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

std::string_view compression_name(CompressionKind kind) {
  switch (kind) {
    case CompressionKind::Uncompressed:
      return "uncompressed";
    case CompressionKind::Rle:
      return "compressed";
    case CompressionKind::Rdc:
      return "compressed-binary";
    case CompressionKind::Unknown:
      return "compressed-unknown";
  }
  // Reached only for a value outside the enumerators.
  return "compressed-unknown";
}

std::uint32_t subheader_signature(std::span<const std::uint8_t> bytes, bool is_64_bit,
                                  bool big_endian) {
  const std::uint32_t first = load_u32(bytes.data(), big_endian);
  // Example: in a 64-bit big-endian file, a subheader starting FFFFFFFF F7F7F7F7 yields kRowSize.
  // The caller guarantees at least 4 bytes.
  if (is_64_bit && big_endian && first == 0xFFFFFFFFu && bytes.size() >= 8) {
    return load_u32(bytes.data() + 4, big_endian);
  }
  return first;
}

Result<void> parse_metadata_subheaders(MetadataAccumulator& acc, const ReadContext& ctx,
                                       std::span<const std::uint8_t> page,
                                       PageRowPointers& row_pointers) {
  // Reset first, so a short page or a failure leaves no stale row information.
  row_pointers = {};
  if (page.size() < ctx.page_header_size) return {};
  // The declared subheader count sits in the last 4 bytes of the page header; page_pointer_count
  // clamps it to what fits in the page.
  const std::uint16_t subheader_count =
      load_u16(page.data() + ctx.page_header_size - 4, ctx.big_endian);
  const std::uint64_t pointers =
      page_pointer_count(page.size(), ctx.page_header_size, ctx.pointer_size, subheader_count);
  const std::uint64_t page_size = page.size();
  const std::uint64_t table_end = ctx.page_header_size + pointers * ctx.pointer_size;
  // Runs the loop once per word size and byte order, so entry size and field loads are fixed at
  // compile time.
  return with_pointer_format(ctx.is_64_bit, ctx.big_endian, [&]<typename Format>(Format) {
    // Counted in locals: a compressed data set has a pointer per row.
    std::uint64_t compressed_pointers = 0;
    PageRowPointers rows;
    std::uint32_t compressed = 0;
    std::uint32_t deleted = 0;
    const std::uint8_t* table = page.data() + ctx.page_header_size;
    for (std::uint64_t p = 0; p < pointers; ++p) {
      const std::uint8_t* entry = table + p * Format::kSize;
      if (Format::empty(entry)) continue;
      const std::uint8_t compression = Format::compression(entry);
      // Pointers with compression byte 1 are neither counted nor parsed.
      if (compression == 1) continue;
      const SubheaderPointer ptr = Format::read(entry);
      const bool in_page = points_into_page(ptr, table_end, page_size);
      const auto index = static_cast<std::uint32_t>(p);  // below 2^24 / 12
      // Every compression-4 pointer adds to the accumulator's total, but only in-page ones count
      // for planning. Example: in-page pointers [compressed, deleted, compressed, deleted] give
      // compressed 2, last_compressed 2, deleted 2, deleted_before_last 1.
      if (compression == 4) {
        ++compressed_pointers;
        if (in_page) {
          ++compressed;
          rows.last_compressed = index;
          rows.deleted_before_last = deleted;
        }
        continue;
      }
      // Compression 5 with type 1 counts as a deleted row; any other in-page pointer here marks
      // first_other. A compression-0 pointer with nonzero type is still parsed below.
      if (compression != 0 || ptr.type != 0) {
        if (in_page) {
          if (compression == 5 && ptr.type == 1) {
            ++deleted;
          } else if (rows.first_other == PageRowPointers::kNone) {
            rows.first_other = index;
          }
        }
        if (compression != 0) continue;
      }
      // Checked before the addition below; an overflowing pointer fails the whole page instead of
      // being skipped.
      if (ptr.offset > std::numeric_limits<std::uint64_t>::max() - ptr.length) {
        return Result<void>(std::unexpected(ReaderError::metadata("subheader pointer overflow")));
      }
      // Pointers out of the page or shorter than a word are skipped silently; this is what
      // guarantees the signature read and parse_column_text enough bytes.
      if (ptr.offset + ptr.length > page.size() || ptr.length < ctx.integer_size) continue;
      const auto sh =
          page.subspan(static_cast<std::size_t>(ptr.offset), static_cast<std::size_t>(ptr.length));
      Result<void> r;
      // Unlisted signatures, kSubheaderCounts and kColumnList included, are ignored.
      switch (subheader_signature(sh, ctx.is_64_bit, ctx.big_endian)) {
        case signature::kRowSize:
          r = parse_row_size(acc, ctx, sh);
          break;
        case signature::kColumnSize:
          r = parse_column_size(acc, ctx, sh);
          break;
        case signature::kColumnText:
          r = parse_column_text(acc, ctx, sh);
          break;
        case signature::kColumnNames:
          r = parse_column_names(acc, ctx, sh);
          break;
        case signature::kColumnAttributes:
          r = parse_column_attributes(acc, ctx, sh);
          break;
        case signature::kFormatAndLabel:
          r = parse_format_and_label(acc, ctx, sh);
          break;
        default:
          break;
      }
      // Stops at the first failing subheader; earlier subheaders of this page stay in acc, while
      // row_pointers and the compressed-pointer total are left unchanged.
      if (!r) return r;
    }
    acc.compressed_row_pointers += compressed_pointers;
    rows.compressed = compressed;
    rows.deleted = deleted;
    row_pointers = rows;
    return Result<void>{};
  });
}

Result<void> parse_metadata_subheaders(MetadataAccumulator& acc, const ReadContext& ctx,
                                       std::span<const std::uint8_t> page) {
  PageRowPointers row_pointers;
  // For callers that need no row information.
  return parse_metadata_subheaders(acc, ctx, page, row_pointers);
}

Result<AssembledColumns> assemble_columns(const MetadataAccumulator& acc) {
  if (!acc.row_size_seen) {
    return std::unexpected(ReaderError::metadata("row size subheader missing from SAS metadata"));
  }
  std::size_t count = acc.descriptors.size();
  // Name or attribute tables can extend the list past the declared count; the extra descriptors
  // are dropped.
  if (acc.column_size_seen) count = std::min<std::size_t>(count, acc.column_count);

  AssembledColumns out;
  const auto compression = resolve_text_ref(acc.text, acc.decoder, acc.compression_ref);
  // Only these exact texts select a compression kind; any other text, or none, keeps the default
  // Uncompressed.
  if (compression == "SASYZCRL") {
    out.compression = CompressionKind::Rle;
  } else if (compression == "SASYZCR2") {
    out.compression = CompressionKind::Rdc;
  }
  out.label = resolve_text_ref(acc.text, acc.decoder, acc.label_ref);

  out.columns.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ColumnDescriptor& d = acc.descriptors[i];
    ColumnInfo c;
    if (auto name = resolve_text_ref(acc.text, acc.decoder, d.name)) {
      c.name = std::move(*name);
    } else {
      // Fallback uses the 1-based index, e.g. index 0 gives "COL1".
      c.name = "COL" + std::to_string(d.index + 1);
    }
    c.format = resolve_text_ref(acc.text, acc.decoder, d.format);
    c.label = resolve_text_ref(acc.text, acc.decoder, d.label);
    c.index = d.index;
    c.width = d.width;
    c.offset = d.offset;
    c.logical_type = classify_column_format(d.type_code, c.format);
    out.columns.push_back(std::move(c));
  }
  return out;
}

DatasetLayout build_dataset_layout(const FileHeader& header, const MetadataAccumulator& acc,
                                   std::vector<ColumnInfo> columns, CompressionKind compression) {
  DatasetLayout layout;
  layout.columns = std::move(columns);
  layout.release = header.release;
  layout.page_count = header.page_count;
  layout.header_size = header.header_size;
  layout.page_size = header.page_size;
  layout.integer_size = header.words.integer_size;
  layout.page_header_size = header.words.page_header_size;
  layout.pointer_size = header.words.pointer_size;
  layout.is_64_bit = header.words.is_64_bit;
  layout.big_endian = header.big_endian;
  layout.row_count = acc.total_rows;
  layout.mix_page_rows = acc.mix_page_rows;
  layout.row_len = acc.row_len;
  layout.compression = compression;
  return layout;
}

LogicalType classify_column_format(std::uint8_t type_code, std::optional<std::string_view> format) {
  // Code 2 is text and any code other than 1 is raw bytes; code 1 is numeric and refined by its
  // format below.
  if (type_code == 2) return LogicalType::String;
  if (type_code != 1) return LogicalType::Bytes;
  if (!format) return LogicalType::Float;

  std::string_view trimmed = trim_unicode_white_space(*format);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string f(trimmed);
  for (char& ch : f) {
    // Only ASCII letters are upper-cased; other bytes stay as they are.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  const std::string_view v = f;
  const std::size_t n = v.size();

  // Order matters: "DATETIME" contains both "TIME" and "DATE", so it is tested first.
  if (contains(v, "DATETIME")) return LogicalType::DateTime;
  if (n >= 2 && (v.starts_with("DT") || v.ends_with("DT"))) return LogicalType::DateTime;
  // Catches forms like "E8601DT19.3" whose digits keep "DT" from being a suffix.
  if (n >= 7 && (v.starts_with("E8601DT") || v.starts_with("B8601DT"))) {
    return LogicalType::DateTime;
  }
  if (contains(v, "TIME")) return LogicalType::Time;
  if (n >= 2 && v.ends_with("TM")) return LogicalType::Time;
  if (n >= 7 && v.starts_with("E8601TM")) return LogicalType::Time;
  if (n >= 4 && v.starts_with("HHMM")) return LogicalType::Time;
  // Example: "MMDDYY10" matches "YY" and is a Date; "BEST12" matches nothing and stays Float.
  for (std::string_view part : {"DATE", "YY", "MON", "WEEK", "YEAR", "MINGUO"}) {
    if (contains(v, part)) return LogicalType::Date;
  }
  if (n >= 2 && v.ends_with("DA")) return LogicalType::Date;
  if (n >= 7 && (v.starts_with("E8601DA") || v.starts_with("B8601DA"))) return LogicalType::Date;
  return LogicalType::Float;
}

}  // namespace sas7bdat
