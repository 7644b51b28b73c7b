/*
 * Parses the file header with one templated routine, parse_with, which pulls fields in file order
 * through any cursor that offers read and skip. parse_header runs it over a ByteCursor on mapped
 * bytes, and read_header runs it over a ByteCursor on at most kHeaderReadAhead bytes read from
 * offset 0, so both give the same results and errors. The 164-byte prefix is checked against the
 * magic number and yields the byte order, word size, alignment, character set and table name. The
 * alignment then shifts where the timestamps, sizes, page count and release block are read. Size
 * and page-count fields that are out of range in the declared byte order are retried byte-swapped.
 */
#include "header.h"

#include <cerrno>
#include <cmath>
#include <limits>

#include "utf8.h"

namespace sas7bdat {
namespace {

constexpr std::array<std::uint8_t, 32> kMagic = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0xEA, 0x81, 0x60,
    0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92, 0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11};
// The second accepted magic number differs from the first only in byte 15.
constexpr std::size_t kMagicVariantByte = 15;
constexpr std::uint8_t kMagicVariantValue = 0x63;

// Offsets within the prefix, each below kHeaderPrefixSize, so once the whole prefix has been read
// they need no further bounds checks.
constexpr std::size_t kWordSizeByte = 32;
constexpr std::size_t kAlignmentByte = 35;
constexpr std::size_t kByteOrderByte = 37;
constexpr std::size_t kCharsetByte = 70;
constexpr std::size_t kTableNameOffset = 92;
constexpr std::size_t kTableNameSize = 32;
// Only its first kReleaseTextSize bytes are decoded, by read_release; the rest is skipped over
// unread.
constexpr std::size_t kReleaseBlockSize = 120;
// The prefix, the alignment, the timestamps, both sizes, the page count, 8 bytes and the
// release block.
static_assert(kHeaderPrefixSize + 4 + 32 + 8 + 8 + 8 + kReleaseBlockSize <= kHeaderReadAhead);
constexpr std::size_t kReleaseTextSize = 8;
constexpr std::uint8_t kMarker3 = 0x33;  // '3'

// Inclusive bounds shared by the header size and the page size in select_size_field.
constexpr std::uint32_t kMinSize = 1024;
constexpr std::uint32_t kMaxSize = 16777216;
// A page count read as is may be anything up to this bound, 0 included; a value recovered from a
// low half or a byte swap must also be at least 1.
constexpr std::uint64_t kMaxPageCount = 16777216;

// Seconds from 1960-01-01 to 1970-01-01 (3653 days).
constexpr double kSasEpochOffsetSeconds = 315619200.0;

// One value of the header's character set byte and the encoding name reported for it.
struct CharsetRow {
  std::uint8_t code;
  std::string_view name;
};

// Searched linearly by encoding_name_for_charset. Several codes share a name (0, 62 and 204, for
// instance), and a code absent here makes parsing fail as unsupported.
constexpr CharsetRow kCharsets[] = {
    {0, "WINDOWS-1252"},
    {20, "UTF-8"},
    {28, "US-ASCII"},
    {29, "ISO-8859-1"},
    {30, "ISO-8859-2"},
    {31, "ISO-8859-3"},
    {32, "ISO-8859-4"},
    {33, "ISO-8859-5"},
    {34, "ISO-8859-6"},
    {35, "ISO-8859-7"},
    {36, "ISO-8859-8"},
    {37, "ISO-8859-9"},
    {39, "ISO-8859-11"},
    {40, "ISO-8859-15"},
    {41, "CP437"},
    {42, "CP850"},
    {43, "CP852"},
    {44, "CP857"},
    {45, "CP858"},
    {46, "CP862"},
    {47, "CP864"},
    {48, "CP865"},
    {49, "CP866"},
    {50, "CP869"},
    {51, "CP874"},
    {52, "CP921"},
    {53, "CP922"},
    {54, "CP1129"},
    {55, "CP720"},
    {56, "CP737"},
    {57, "CP775"},
    {58, "CP860"},
    {59, "CP863"},
    {60, "WINDOWS-1250"},
    {61, "WINDOWS-1251"},
    {62, "WINDOWS-1252"},
    {63, "WINDOWS-1253"},
    {64, "WINDOWS-1254"},
    {65, "WINDOWS-1255"},
    {66, "WINDOWS-1256"},
    {67, "WINDOWS-1257"},
    {68, "WINDOWS-1258"},
    {69, "MACROMAN"},
    {70, "MACARABIC"},
    {71, "MACHEBREW"},
    {72, "MACGREEK"},
    {73, "MACTHAI"},
    {75, "MACTURKISH"},
    {76, "MACUKRAINE"},
    {118, "CP950"},
    {119, "EUC-TW"},
    {123, "BIG-5"},
    {125, "GB18030"},
    {126, "WINDOWS-936"},
    {128, "CP1381"},
    {134, "EUC-JP"},
    {136, "CP949"},
    {137, "CP942"},
    {138, "CP932"},
    {140, "EUC-KR"},
    {141, "CP949"},
    {142, "CP949"},
    {163, "MACICELAND"},
    {167, "ISO-2022-JP"},
    {168, "ISO-2022-KR"},
    {169, "ISO-2022-CN"},
    {172, "ISO-2022-CN-EXT"},
    {204, "WINDOWS-1252"},
    {205, "GB18030"},
    {227, "ISO-8859-14"},
    {242, "ISO-8859-13"},
    {245, "MACCROATIAN"},
    {246, "MACCYRILLIC"},
    {247, "MACROMANIA"},
    {248, "SHIFT_JISX0213"},
};
// Compilation fails if a row is added or dropped without this count changing too.
static_assert(std::size(kCharsets) == 75);

ReaderError header_message(std::string text) {
  return ReaderError::header(HeaderError::message(std::move(text)));
}

// Expects at least 32 bytes in prefix; parse_with passes the whole 164-byte prefix. Returns false
// at the first byte that differs.
bool magic_matches(std::span<const std::uint8_t> prefix) {
  for (std::size_t i = 0; i < kMagic.size(); ++i) {
    if (prefix[i] == kMagic[i]) continue;
    if (i == kMagicVariantByte && prefix[i] == kMagicVariantValue) continue;
    return false;
  }
  return true;
}

// Reads two consecutive 4-byte fields. A short read becomes a header error, and an out-of-range
// header size fails before the page size is read.
template <typename Cursor>
Result<std::pair<std::uint32_t, std::uint32_t>> read_sizes(Cursor& cursor, bool big_endian) {
  std::array<std::uint8_t, 4> field{};
  if (auto r = cursor.read(field); !r) return std::unexpected(io_error_to_header_error(r.error()));
  auto header_size = select_size_field(load_u32(field.data(), big_endian));
  if (!header_size) return std::unexpected(header_message("header size outside expected range"));
  if (auto r = cursor.read(field); !r) return std::unexpected(io_error_to_header_error(r.error()));
  auto page_size = select_size_field(load_u32(field.data(), big_endian));
  if (!page_size) return std::unexpected(header_message("page size outside expected range"));
  return std::pair{*header_size, *page_size};
}

// The field is 8 bytes wide in the 64-bit layout and 4 otherwise; only the first width bytes of
// field are filled and loaded.
template <typename Cursor>
Result<std::uint64_t> read_count(Cursor& cursor, bool is_64_bit, bool big_endian) {
  std::array<std::uint8_t, 8> field{};
  const std::size_t width = is_64_bit ? 8 : 4;
  if (auto r = cursor.read(std::span(field).first(width)); !r) {
    return std::unexpected(io_error_to_header_error(r.error()));
  }
  const std::uint64_t v =
      is_64_bit ? load_u64(field.data(), big_endian) : load_u32(field.data(), big_endian);
  auto count = select_page_count(v, is_64_bit);
  if (!count) return std::unexpected(header_message("page count outside expected range"));
  return *count;
}

// Each step returns its error at once, so no partly filled header ever leaves this function.
template <typename Cursor>
Result<FileHeader> parse_with(Cursor& cursor) {
  auto fail_io = [](const IoError& e) { return std::unexpected(io_error_to_header_error(e)); };

  std::array<std::uint8_t, kHeaderPrefixSize> prefix{};
  if (auto r = cursor.read(prefix); !r) return fail_io(r.error());
  // The error carries bytes 12 to 15 of the prefix as they were read.
  if (!magic_matches(prefix)) {
    return std::unexpected(ReaderError::header(
        HeaderError::invalid_magic({prefix[12], prefix[13], prefix[14], prefix[15]})));
  }

  FileHeader h;
  // Every later multi-byte load depends on this flag; any byte other than 0 or 1 stops parsing
  // here.
  switch (prefix[kByteOrderByte]) {
    case 0:
      h.big_endian = true;
      break;
    case 1:
      h.big_endian = false;
      break;
    default:
      return std::unexpected(ReaderError::header(HeaderError::unexpected_endianness()));
  }
  // Any byte other than kMarker3 selects the 32-bit layout, which also narrows the page count
  // field read below to 4 bytes.
  h.words = word_layout(prefix[kWordSizeByte] == kMarker3);
  h.alignment = prefix[kAlignmentByte] == kMarker3 ? 4 : 0;
  h.charset_code = prefix[kCharsetByte];

  // The alignment bytes are skipped unread, moving every following field by 4.
  if (h.alignment != 0) {
    if (auto r = cursor.skip(h.alignment); !r) return fail_io(r.error());
  }

  // Four doubles: the creation and modification times, then the difference subtracted from each. A
  // time that cannot be represented leaves its field empty rather than failing the parse.
  std::array<std::uint8_t, 32> times{};
  if (auto r = cursor.read(times); !r) return fail_io(r.error());
  const double created = load_f64(times.data(), h.big_endian);
  const double modified = load_f64(times.data() + 8, h.big_endian);
  const double created_diff = load_f64(times.data() + 16, h.big_endian);
  const double modified_diff = load_f64(times.data() + 24, h.big_endian);
  h.created = sas_timestamp_to_system_time(created, created_diff);
  h.modified = sas_timestamp_to_system_time(modified, modified_diff);

  auto sizes = read_sizes(cursor, h.big_endian);
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  h.header_size = sizes->first;
  h.page_size = sizes->second;

  auto count = read_count(cursor, h.words.is_64_bit, h.big_endian);
  if (!count) return std::unexpected(std::move(count.error()));
  h.page_count = *count;

  if (auto r = cursor.skip(8); !r) return fail_io(r.error());
  std::array<std::uint8_t, kReleaseBlockSize> release_block{};
  if (auto r = cursor.read(release_block); !r) return fail_io(r.error());
  auto release = read_release(release_block);
  if (!release) return std::unexpected(std::move(release.error()));
  h.release = std::move(*release);

  // Checked only after every other field has parsed, so a truncated or malformed header reports
  // that error first.
  auto encoding = encoding_name_for_charset(h.charset_code);
  if (!encoding) {
    return std::unexpected(
        ReaderError::unsupported("character set code " + std::to_string(h.charset_code)));
  }
  h.encoding = std::string(*encoding);
  // May be none when the field holds only NUL bytes, spaces or white space.
  h.table_name = trim_fixed_text(std::span(prefix).subspan(kTableNameOffset, kTableNameSize));
  return h;
}

}  // namespace

// The first test also covers a position that skip moved past the end, before the subtraction could
// wrap. An empty out at the end of the bytes succeeds without copying.
IoResult<void> ByteCursor::read(std::span<std::uint8_t> out) {
  if (position_ > bytes_.size() || bytes_.size() - position_ < out.size()) {
    return std::unexpected(IoError::unexpected_eof());
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + position_, out.size());
  position_ += out.size();
  return {};
}

// Saturates at the largest uint64 value instead of wrapping, so the next read still sees a
// position past the end and fails; skip itself never fails.
IoResult<void> ByteCursor::skip(std::uint64_t count) {
  position_ = count > std::numeric_limits<std::uint64_t>::max() - position_
                  ? std::numeric_limits<std::uint64_t>::max()
                  : position_ + count;
  return {};
}

// The declared order wins whenever it is in range. A field loaded as 0x00000100 (256) is below
// 1024, so its swap 0x00010000 (65536) is taken. A field loaded as 0x00100000 (1048576) is kept as
// read, even though its swap would be 4096.
std::optional<std::uint32_t> select_size_field(std::uint32_t value) {
  auto in_range = [](std::uint32_t v) { return v >= kMinSize && v <= kMaxSize; };
  if (in_range(value)) return value;
  if (const std::uint32_t swapped = std::byteswap(value); in_range(swapped)) return swapped;
  return std::nullopt;
}

// Past the bound, a 64-bit field tries its low 32 bits first, so 0x0000000100000005 yields 5, and
// then its full-width swap. A 32-bit field is swapped as 32 bits, so 0x05000000 becomes 5.
std::optional<std::uint64_t> select_page_count(std::uint64_t v, bool is_64_bit) {
  if (v <= kMaxPageCount) return v;
  if (is_64_bit) {
    const std::uint64_t low = v & 0xFFFFFFFFu;
    if (low >= 1 && low <= kMaxPageCount) return low;
  }
  const std::uint64_t swapped =
      is_64_bit ? std::byteswap(v) : std::byteswap(static_cast<std::uint32_t>(v));
  if (swapped >= 1 && swapped <= kMaxPageCount) return swapped;
  return std::nullopt;
}

// These two functions expose the templated readers for a ByteCursor.
Result<std::pair<std::uint32_t, std::uint32_t>> read_header_and_page_size(ByteCursor& cursor,
                                                                          bool big_endian) {
  return read_sizes(cursor, big_endian);
}

Result<std::uint64_t> read_page_count(ByteCursor& cursor, bool is_64_bit, bool big_endian) {
  return read_count(cursor, is_64_bit, big_endian);
}

// The block is cut to at most its first 8 bytes; a shorter block is used whole.
Result<std::string> read_release(std::span<const std::uint8_t> release_block) {
  auto text =
      trim_fixed_text(release_block.first(std::min(release_block.size(), kReleaseTextSize)));
  if (!text) return std::unexpected(header_message("missing release string"));
  return std::move(*text);
}

// A field of only NUL bytes and spaces returns none before any decoding. The Unicode trim
// afterwards also removes leading white space.
std::optional<std::string> trim_fixed_text(std::span<const std::uint8_t> field) {
  std::size_t end = field.size();
  while (end > 0 && (field[end - 1] == 0x00 || field[end - 1] == 0x20)) --end;
  if (end == 0) return std::nullopt;
  const std::string text = utf8_lossy(field.first(end));
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// x is in seconds since 1970, so a timestamp of 315619200 with difference 0 gives 1970-01-01
// exactly. The fraction is rounded to nanoseconds on its own and takes the sign of x. For example,
// -1.25 gives whole -1 and nanos 250000000, a total of -1250000000 ns.
std::optional<SystemTime> sas_timestamp_to_system_time(double timestamp, double difference) {
  const double x = timestamp - difference - kSasEpochOffsetSeconds;
  if (!std::isfinite(x)) return std::nullopt;
  // Nanoseconds since 1970 must fit the signed 64-bit count of SystemTime.
  constexpr double kLimitSeconds = 9223372036.0;
  if (x >= kLimitSeconds || x <= -kLimitSeconds) return std::nullopt;
  const double whole = std::trunc(x);
  std::int64_t nanos = std::llround(std::fabs(x - whole) * 1e9);
  // A fraction that rounds up to a whole second is clamped to 999999999 rather than carried into
  // the seconds.
  if (nanos >= 1000000000) nanos = 999999999;
  std::int64_t seconds_ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(whole), std::int64_t{1000000000},
                             &seconds_ns)) {
    return std::nullopt;
  }
  std::int64_t total = 0;
  if (__builtin_add_overflow(seconds_ns, x < 0 ? -nanos : nanos, &total)) return std::nullopt;
  return SystemTime(std::chrono::nanoseconds(total));
}

std::optional<std::string_view> encoding_name_for_charset(std::uint8_t code) {
  for (const auto& row : kCharsets) {
    if (row.code == code) return row.name;
  }
  return std::nullopt;
}

// The cursor is bounded by bytes, so a mapping shorter than the header fails with the cursor's
// end-of-data error.
Result<FileHeader> parse_header(std::span<const std::uint8_t> bytes) {
  ByteCursor cursor(bytes);
  return parse_with(cursor);
}

// A short file yields fewer bytes, and the cursor covers only those read. Fields past them fail
// just as they would for a short mapping.
Result<FileHeader> read_header(const File& file) {
  std::array<std::uint8_t, kHeaderReadAhead> bytes;
  auto read = file.read_at_most(0, bytes);
  if (!read) return std::unexpected(io_error_to_header_error(read.error()));
  ByteCursor cursor{std::span<const std::uint8_t>(bytes).first(*read)};
  return parse_with(cursor);
}

}  // namespace sas7bdat
