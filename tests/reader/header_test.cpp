/*
 * Tests parsing of the fixed file header and the rules behind each of its fields. Every image
 * built by the test writer is parsed both from an in-memory span and from a file on disk, and the
 * two must agree on the value or on the error. The size, page count, text, timestamp and character
 * set helpers are then driven with crafted raw values. These show when the value as read is kept,
 * when its byte swap is taken instead, and when neither is accepted.
 */
#include "header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace sas7bdat {
namespace {

using sastest::Bytes;
using sastest::HeaderOptions;

// Parses an image through the mapped-bytes cursor and through sequential reads of a file, and
// checks that both give the same result or the same error.
Result<FileHeader> parse_both_ways(const Bytes& image) {
  // The in-memory result is what the caller gets; the file path only has to agree with it.
  auto from_bytes = parse_header(image);
  // One folder per test: the tests may run in parallel processes.
  static const auto dir = sastest::scratch_dir(
      std::string("header_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // The static is set once per process, so every call in that process overwrites the same
  // h.sas7bdat before reading it back.
  const auto path = dir / "h.sas7bdat";
  sastest::write_file(path, image);
  auto file = File::open(path.string());
  EXPECT_TRUE(file.has_value());
  auto from_file = read_header(*file);
  // Success and failure must match. On failure the errors are compared too, so a file reader that
  // stops at a different field than the span reader shows up here.
  EXPECT_EQ(from_bytes.has_value(), from_file.has_value());
  if (from_bytes && from_file) {
    EXPECT_EQ(*from_bytes, *from_file);
  } else if (!from_bytes && !from_file) {
    EXPECT_EQ(from_bytes.error(), from_file.error());
  }
  return from_bytes;
}

std::string error_text(const Result<FileHeader>& r) {
  // Success maps to a fixed marker, so a case that expects an error still prints readable text
  // when parsing succeeds.
  return r ? std::string("(no error)") : r.error().display();
}

TEST(FileHeader, ParsesEveryLayoutTheSameFromBytesAndFromAFile) {
  struct Case {
    std::string name;
    HeaderOptions options;
    bool is_64_bit;
    std::uint32_t alignment;
  };
  // Only word size, byte order and the alignment choice vary per case; the shared fields are
  // filled in the loop.
  auto opts = [](bool is64, bool be, std::optional<bool> aligned) {
    HeaderOptions o;
    o.is_64_bit = is64;
    o.big_endian = be;
    o.aligned = aligned;
    return o;
  };
  std::vector<Case> cases = {
      {"64-bit little-endian aligned", opts(true, false, true), true, 4},
      {"64-bit big-endian aligned", opts(true, true, true), true, 4},
      {"32-bit little-endian", opts(false, false, false), false, 0},
      {"32-bit big-endian", opts(false, true, false), false, 0},
      // Byte 32 alone decides the word size; byte 35 alone the shift.
      {"64-bit without alignment", opts(true, false, false), true, 0},
      {"32-bit with alignment", opts(false, true, true), false, 4},
  };
  // Byte 35 = '4' is not '3': no shift.
  cases.push_back({"alignment byte 4", opts(true, false, std::nullopt), true, 0});
  cases.back().options.alignment_byte = '4';
  // The second accepted magic number.
  cases.push_back({"magic C2 EA 81 63", opts(false, false, false), false, 0});
  // Only byte 15 of the magic differs from the other cases, and the parse must still give the same
  // fields.
  cases.back().options.magic_byte_15 = 0x63;

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.options.charset_code = 62;
    // The leading spaces and the NUL padding are both stripped, so the name comes back as CARS.
    c.options.table_name = "  CARS";
    c.options.table_name_pad = 0x00;
    c.options.release = "9.04";
    c.options.header_size = 8192;
    c.options.page_size = 65536;
    c.options.created = 1893456000.5;  // 2020-01-01T00:00:00.5 in SAS seconds
    c.options.modified = 1893456060.0;
    c.options.modified_diff = 60.0;
    // 7 is the page count written into the header, checked against page_count below.
    auto h = parse_both_ways(sastest::write_header(c.options, 7));
    ASSERT_TRUE(h.has_value()) << error_text(h);
    EXPECT_EQ(h->words, word_layout(c.is_64_bit));
    EXPECT_EQ(h->big_endian, c.options.big_endian);
    EXPECT_EQ(h->alignment, c.alignment);
    EXPECT_EQ(h->charset_code, 62);
    EXPECT_EQ(h->encoding, "WINDOWS-1252");
    EXPECT_EQ(h->table_name, "CARS");
    EXPECT_EQ(h->release, "9.04");
    EXPECT_EQ(h->header_size, 8192u);
    EXPECT_EQ(h->page_size, 65536u);
    EXPECT_EQ(h->page_count, 7u);
    // 1577836800 is the created value 1893456000.5 less 315619200, with the .5 left as 500 ms. The
    // modified value 1893456060 minus its 60-second difference lands on the same second.
    const SystemTime y2020{std::chrono::seconds(1577836800)};
    EXPECT_EQ(h->created, y2020 + std::chrono::milliseconds(500));
    EXPECT_EQ(h->modified, y2020);
  }
}

TEST(FileHeader, FailuresGiveTheirErrorsFromBytesAndFromAFile) {
  const HeaderOptions base;
  // These are the byte offsets of fields in the default layout, used to cut images just inside a
  // field.
  const auto at = sastest::header_offsets(base);
  struct Case {
    std::string name;
    std::function<Bytes()> image;
    std::string error;
  };
  // Builds a one-page header from the defaults with a single option changed.
  auto with = [](std::function<void(HeaderOptions&)> f) {
    return [f] {
      HeaderOptions o;
      f(o);
      return sastest::write_header(o, 1);
    };
  };
  // 100 bytes run out before the magic is checked, while 164 zero bytes are enough to reach the
  // check and fail on the magic instead.
  const std::vector<Case> cases = {
      {"100 bytes", [] { return Bytes(100, 0); }, "header error: failed to fill whole buffer"},
      {"empty", [] { return Bytes(); }, "header error: failed to fill whole buffer"},
      {"zeros", [] { return Bytes(164, 0); }, "header error: invalid magic: [00, 00, 00, 00]"},
      {"text file",
       [] {
         // The 26 text bytes overwrite the start of 200 spaces. The error shows bytes 12 to 15,
         // the text ": th", as 3A 20 74 68.
         Bytes b(200, ' ');
         const std::string t = "Hello, world: this is text";
         std::copy(t.begin(), t.end(), b.begin());
         return b;
       },
       "header error: invalid magic: [3A, 20, 74, 68]"},
      {"magic differs after byte 15",
       [&] {
         auto b = sastest::write_header(base, 1);
         // Flipping byte 20 leaves bytes 12 to 15 intact, so the message shows the valid C2 EA 81
         // 60 even though the mismatch lies past them.
         b[20] ^= 0xFF;
         return b;
       },
       "header error: invalid magic: [C2, EA, 81, 60]"},
      {"endianness byte 2", with([](HeaderOptions& o) { o.endianness_byte = 2; }),
       "header error: unexpected endianness"},
      {"header size out of range both ways",
       with([](HeaderOptions& o) { o.header_size_field = 0x04000000; }),
       "header error: header size outside expected range"},
      // The header size is tested before the page size is read.
      {"header size out of range, file ends before the page size",
       [&] {
         HeaderOptions o;
         // 0x04000000 and its swap 4 both lie outside the size range, so no fallback rescues the
         // field.
         o.header_size_field = 0x04000000;
         // The cut keeps just the 4 bytes of the header size field, so any attempt to read the
         // page size would hit end of file.
         return sastest::truncated(sastest::write_header(o, 1), at.header_size + 4);
       },
       "header error: header size outside expected range"},
      {"page size out of range both ways", with([](HeaderOptions& o) { o.page_size_field = 1023; }),
       "header error: page size outside expected range"},
      {"page count out of range (32-bit)", with([](HeaderOptions& o) {
         // In the 32-bit layout 0xFFFFFFFF is its own swap, and it is above the 16777216 limit
         // seen in PageCountRule.
         o.is_64_bit = false;
         o.page_count = 0xFFFFFFFF;
       }),
       "header error: page count outside expected range"},
      {"blank release", with([](HeaderOptions& o) { o.release = ""; }),
       "header error: missing release string"},
      {"NUL release", with([](HeaderOptions& o) {
         // With pad byte 0 the empty release is all NUL bytes, which trim to nothing just as
         // spaces do.
         o.release = "";
         o.release_pad = 0;
       }),
       "header error: missing release string"},
      {"unknown character set code", with([](HeaderOptions& o) { o.charset_code = 74; }),
       "unsupported: character set code 74"},
      {"ends inside the timestamps",
       [&] { return sastest::truncated(sastest::write_header(base, 1), at.created + 20); },
       "header error: failed to fill whole buffer"},
      {"ends inside the page count",
       [&] { return sastest::truncated(sastest::write_header(base, 1), at.page_count + 6); },
       "header error: failed to fill whole buffer"},
      {"ends inside the release block",
       [&] { return sastest::truncated(sastest::write_header(base, 1), at.release + 119); },
       "header error: failed to fill whole buffer"},
  };
  // The cuts at created+20, page_count+6 and release+119 each stop a few bytes short of a field's
  // end. Each must therefore fail with end of file, not with a range or text error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(parse_both_ways(c.image())), c.error);
  }
  // The whole release block is needed, not only its first 8 bytes.
  EXPECT_TRUE(parse_header(sastest::truncated(sastest::write_header(base, 1), at.end)));
}

TEST(FileHeader, SizeFieldsFallBackToTheSwappedValue) {
  struct Case {
    std::array<std::uint8_t, 4> little_endian_bytes;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x04, 0x00}, 262144},    // in range as read: the swapped 1024 is not used
      {{0x00, 0x00, 0x04, 0x01}, 1025},      // above the range as read, swapped in range
      {{0x01, 0x00, 0x00, 0x00}, 16777216},  // 1 is below the range, its swap is not
      {{0x00, 0x04, 0x00, 0x00}, 1024},         {{0x00, 0x00, 0x00, 0x04}, std::nullopt},
      {{0xFF, 0x03, 0x00, 0x00}, std::nullopt},  // 1023 and 0xFF030000
  };
  for (const auto& c : cases) {
    // With false the bytes load little-endian, so 00 00 04 01 becomes 0x01040000, which is too
    // large, and its swap 0x00000401 = 1025 is taken. The range holds 1024 and 16777216 but not
    // 1023 or 0x01040000.
    const std::uint32_t v = load_u32(c.little_endian_bytes.data(), false);
    EXPECT_EQ(select_size_field(v), c.value) << v;
  }
  // Through the cursor: header size then page size.
  const std::uint8_t bytes[] = {0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00};
  // The header size 00 00 04 01 falls back to 1025 as above. The page size 00 00 01 00 is
  // 0x00010000 = 65536, in range as read.
  ByteCursor cursor(bytes);
  auto sizes = read_header_and_page_size(cursor, false);
  ASSERT_TRUE(sizes.has_value());
  EXPECT_EQ(sizes->first, 1025u);
  EXPECT_EQ(sizes->second, 65536u);
}

TEST(FileHeader, PageCountRule) {
  struct Case {
    std::uint64_t value;
    bool is_64_bit;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {0, true, 0},
      {0, false, 0},
      {16777216, false, 16777216},
      {0xDEADBEEF0000000CULL, true, 12},  // garbage high word, low word 12
      {0x0C00000000000000ULL, true, 12},  // low word 0: the full swap
      {0x0C000000, false, 12},
      {0x01000001, false, std::nullopt},  // 16777217, swapped 0x01000001 too
      {0xFFFFFFFF, false, std::nullopt},
      {0xFFFFFFFFFFFFFFFFULL, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // A 64-bit value uses its low 32 bits when they are nonzero. A zero low word means the full
    // 8-byte swap, so 0x0C00000000000000 gives 12. A 32-bit value is accepted up to 16777216, and
    // 0x0C000000 falls back to its swap, 12.
    EXPECT_EQ(select_page_count(c.value, c.is_64_bit), c.count) << std::hex << c.value;
  }
  const std::uint8_t bytes[] = {0x0C, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE};
  ByteCursor cursor(bytes);
  // These little-endian bytes read as 0xDEADBEEF0000000C, so the low word 12 is taken.
  EXPECT_EQ(read_page_count(cursor, true, false).value(), 12u);
  // These are six of the eight bytes a 64-bit count needs, so the read fails with end of file.
  ByteCursor short_cursor{std::span<const std::uint8_t>(bytes).first(6)};
  EXPECT_EQ(read_page_count(short_cursor, true, false).error().display(),
            "header error: failed to fill whole buffer");
}

TEST(FileHeader, TrimFixedText) {
  struct Case {
    std::string field;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {std::string("CARS  \0\0 \0", 10), "CARS"},
      {std::string(32, ' '), std::nullopt},
      {std::string(8, '\0'), std::nullopt},
      {"  lead", "lead"},
      {"\t\ttab\t", "tab"},                 // tabs are white space but not trimmed bytes
      {"\xC2\xA0 \xC2\xA0", std::nullopt},  // only no-break spaces
      {"N\xE9"
       "e",
       "N\xEF\xBF\xBD"
       "e"},  // malformed UTF-8 becomes U+FFFD
      {std::string("9.0401M6"), "9.0401M6"},
  };
  for (const auto& c : cases) {
    // Text is decoded as UTF-8 before trimming. A field with nothing left gives nullopt rather
    // than an empty string, and the lone 0xE9 byte becomes U+FFFD, bytes EF BF BD.
    EXPECT_EQ(trim_fixed_text(sastest::to_bytes(c.field)), c.text) << c.field;
  }
  // read_release keeps only the first 8 bytes of the block, so X64_7PRO is dropped. A block of 120
  // spaces leaves nothing and is an error.
  EXPECT_EQ(read_release(sastest::to_bytes("9.0401M6X64_7PRO")).value(), "9.0401M6");
  EXPECT_EQ(read_release(Bytes(120, ' ')).error().display(),
            "header error: missing release string");
}

TEST(FileHeader, SasTimestamps) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // SAS seconds count from 1960-01-01, so 315619200 of them land exactly on the Unix epoch.
  const SystemTime epoch{};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double t;
    double d;
    std::optional<SystemTime> point;
  };
  const Case cases[] = {
      {315619200.0, 0.0, epoch},
      {0.0, 0.0, epoch - seconds(315619200)},  // 1960-01-01
      {315619260.0, 60.0, epoch},              // the difference is subtracted
      {315619200.25, 0.0, epoch + nanoseconds(250000000)},
      {315619199.75, 0.0, epoch - nanoseconds(250000000)},
      {nan, 0.0, std::nullopt},
      {0.0, nan, std::nullopt},
      {inf, 0.0, std::nullopt},
      {1e19, 0.0, std::nullopt},  // beyond the range of the time type
      {-1e19, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The difference is subtracted before conversion. Non-finite inputs, and values the time type
    // cannot hold, give nullopt.
    EXPECT_EQ(sas_timestamp_to_system_time(c.t, c.d), c.point) << c.t << " " << c.d;
  }
}

TEST(FileHeader, CharacterSetTable) {
  int known = 0;
  // Every one-byte code is probed, and 75 of the 256 have a name.
  for (int code = 0; code < 256; ++code) {
    if (encoding_name_for_charset(static_cast<std::uint8_t>(code))) ++known;
  }
  EXPECT_EQ(known, 75);
  // Several codes share one name: 0, 62 and 204 all give WINDOWS-1252.
  for (std::uint8_t code : {0, 62, 204}) EXPECT_EQ(encoding_name_for_charset(code), "WINDOWS-1252");
  EXPECT_EQ(encoding_name_for_charset(20), "UTF-8");
  EXPECT_EQ(encoding_name_for_charset(205), "GB18030");
  EXPECT_EQ(encoding_name_for_charset(142), "CP949");
  EXPECT_EQ(encoding_name_for_charset(248), "SHIFT_JISX0213");
  EXPECT_EQ(encoding_name_for_charset(74), std::nullopt);
  EXPECT_EQ(encoding_name_for_charset(255), std::nullopt);
}

}  // namespace
}  // namespace sas7bdat
