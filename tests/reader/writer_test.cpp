// Checks the test-support writer's bytes at the offsets the file format fixes, so that reader
// tests built on it fail for reader faults rather than writer faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "dataset.h"
#include "scan/raw.h"
#include "support/sas_compress.h"
#include "support/sas_writer.h"
#include "support/test_paths.h"

namespace sastest {
namespace {

// Builds an integer from width bytes starting at offset, taking them first to last for big-endian
// and last to first for little-endian, so bytes 01 02 read as 0x0102 big-endian and 0x0201
// little-endian. Each byte is fetched with at(), so a field that runs past the image throws
// std::out_of_range instead of reading beyond it.
std::uint64_t read_uint(const Bytes& b, std::size_t offset, std::size_t width, bool big_endian) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::uint64_t byte = b.at(offset + (big_endian ? i : width - 1 - i));
    v = (v << 8) | byte;
  }
  return v;
}
// Reinterprets the eight bytes, put in the layout's byte order, as the IEEE double they encode, so
// timestamps and numeric cells compare as exact values.
double read_f64(const Bytes& b, std::size_t offset, bool big_endian) {
  return std::bit_cast<double>(read_uint(b, offset, 8, big_endian));
}
// Copies the bytes as they are, NULs included, so comparing against a padded std::string checks
// the padding as well as the text.
std::string text_at(const Bytes& b, std::size_t offset, std::size_t width) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(offset),
                     b.begin() + static_cast<std::ptrdiff_t>(offset + width));
}

// Each case gives the offsets that move with word size and alignment. In every row the header-size
// field sits 32 bytes after the created time and the page count 8 bytes after that. The release
// sits count_width + 8 bytes after the page count. For example, 64-bit aligned gives 208 + 8 + 8 =
// 224, and 32-bit unaligned gives 204 + 4 + 8 = 216.
TEST(WriterHeader, FieldsSitWhereWordSizeAndAlignmentPutThem) {
  struct Case {
    bool is_64_bit;
    bool big_endian;
    std::optional<bool> aligned;
    std::size_t created, header_size, page_count, count_width, release;
  };
  const Case cases[] = {
      {true, false, std::nullopt, 168, 200, 208, 8, 224},
      {true, true, false, 164, 196, 204, 8, 220},
      {false, false, std::nullopt, 164, 196, 204, 4, 216},
      {false, true, true, 168, 200, 208, 4, 220},
  };
  for (const auto& c : cases) {
    // Only the two booleans are traced; they differ between every pair of cases, so this still
    // names the failing row.
    SCOPED_TRACE(testing::Message() << c.is_64_bit << c.big_endian);
    HeaderOptions h;
    h.is_64_bit = c.is_64_bit;
    h.big_endian = c.big_endian;
    h.aligned = c.aligned;
    h.header_size = 2048;
    h.page_size = 8192;
    h.charset_code = 62;
    h.created = 123.5;
    h.modified = 456.25;
    h.table_name = "CLASS";
    // The second argument is the page count; the check on the page-count field below expects the 7
    // back.
    const Bytes b = write_header(h, 7);
    // The image is exactly header_size long, so every offset checked below lies inside the 2048
    // bytes.
    ASSERT_EQ(b.size(), 2048u);
    EXPECT_EQ(std::memcmp(b.data(), kMagic.data(), 32), 0);
    // Byte 32 carries the word size: '3' for 64-bit and '"' for 32-bit.
    EXPECT_EQ(b[32], c.is_64_bit ? '3' : '"');
    // An unset aligned falls back to the word size. That is why the first case, 64-bit with no
    // override, still writes '3' and gets the shifted offsets.
    EXPECT_EQ(b[35], h.aligned.value_or(c.is_64_bit) ? '3' : '2');
    // Byte 37 is 1 for little-endian and 0 for big-endian.
    EXPECT_EQ(b[37], c.big_endian ? 0 : 1);
    EXPECT_EQ(b[70], 62);
    // The table name fills a 32-byte field at 92 and is padded with spaces, so "CLASS" is followed
    // by 27 blanks.
    EXPECT_EQ(text_at(b, 92, 32), "CLASS" + std::string(27, ' '));
    const HeaderOffsets at = header_offsets(h);
    EXPECT_EQ(at.created, c.created);
    EXPECT_EQ(read_f64(b, c.created, c.big_endian), 123.5);
    EXPECT_EQ(read_f64(b, c.created + 8, c.big_endian), 456.25);
    // The third double after the created time is written as zero.
    EXPECT_EQ(read_f64(b, c.created + 16, c.big_endian), 0.0);
    EXPECT_EQ(read_uint(b, c.header_size, 4, c.big_endian), 2048u);
    EXPECT_EQ(read_uint(b, c.header_size + 4, 4, c.big_endian), 8192u);
    // The page count is 8 bytes wide in the 64-bit layout and 4 bytes wide in the 32-bit one, so
    // the width comes from the case.
    EXPECT_EQ(read_uint(b, c.page_count, c.count_width, c.big_endian), 7u);
    EXPECT_EQ(at.release, c.release);
    EXPECT_EQ(text_at(b, c.release, 8), "9.0401M6");
  }
}

// Each raw field is written verbatim, even where it contradicts the word size or byte order, so
// reader tests can make headers a real writer never would.
TEST(WriterHeader, RawOverridesWriteExactlyWhatTheTestAsks) {
  HeaderOptions h;
  h.magic_byte_15 = 0x63;
  // An endianness byte of 2 is neither 0 nor 1. The fields below are still written little-endian,
  // because byte order comes from big_endian and not from this byte.
  h.endianness_byte = 2;
  h.word_size_byte = '3';
  h.alignment_byte = '4';
  h.header_size_field = 0x00040000;
  h.page_size_field = 0x01000000;
  h.page_count = 0xDEADBEEF0000000Cull;
  h.release = "9.4";
  h.table_name = "";
  h.table_name_pad = 0;
  const Bytes b = write_header(h, 1);
  EXPECT_EQ(b[15], 0x63);
  EXPECT_EQ(b[37], 2);
  EXPECT_EQ(b[35], '4');
  // Offsets follow the alignment byte itself, and only '3' shifts them by 4. So '4' keeps the
  // header size at 196, the unaligned 64-bit position.
  EXPECT_EQ(header_offsets(h).header_size, 196u);  // byte 35 is not '3': no shift
  // The two 4-byte fields are written little-endian: header size 0x00040000 becomes 00 00 04 00
  // and page size 0x01000000 becomes 00 00 00 01.
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 196, b.begin() + 204)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01}));
  // The default layout is 64-bit, so the page count takes all 8 bytes and the high word 0xDEADBEEF
  // is kept, not cut to 32 bits.
  EXPECT_EQ(read_uint(b, 204, 8, false), 0xDEADBEEF0000000Cull);
  // A release shorter than its 8-byte field is padded with spaces.
  EXPECT_EQ(text_at(b, 220, 8), "9.4     ");
  // With a pad of 0, an empty table name leaves the whole 32-byte field as NUL bytes, not blanks.
  EXPECT_EQ(text_at(b, 92, 32), std::string(32, '\0'));
}

// Bytes 32 to 75 and the release block as the real files of each layout have them (the 64-bit
// files and the 32-bit ones of a SAS 9.4 on Linux and on Windows).
TEST(WriterHeader, LayoutBytesAndReleaseBlockAreThoseOfRealFiles) {
  // Each case holds the byte runs expected at 32, 64 and 72 in one layout, plus the host name the
  // release block carries for that layout.
  struct Case {
    bool is_64_bit, big_endian, aligned;
    Bytes at32, at64, at72;
    std::string host;
  };
  const Case cases[] = {
      {true,
       false,
       true,
       {0x33, 0x22, 0x00, 0x33, 0x33, 0x01, 0x02, 0x31, 0x01},
       {0x01, 0x33, 0x01, 0x23, 0x33, 0x00},
       {0x00, 0x20, 0x03, 0x01},
       "Linux"},
      {true,
       true,
       true,
       {0x33, 0x22, 0x00, 0x33, 0x33, 0x00, 0x02, 0x31, 0x01},
       {0x01, 0x33, 0x01, 0x23, 0x33, 0x00},
       {0x00, 0x20, 0x03, 0x01},
       "Linux"},
      {false,
       false,
       true,
       {0x22, 0x22, 0x00, 0x33, 0x33, 0x01, 0x02, 0x32, 0x04},
       {0x04, 0x33, 0x01, 0x23, 0x33, 0x00},
       {0x00, 0x10, 0x03, 0x01},
       "X64_7PRO"},
      {false,
       false,
       false,
       {0x22, 0x22, 0x00, 0x32, 0x22, 0x01, 0x02, 0x32, 0x04},
       {0x04, 0x32, 0x01, 0x22, 0x22, 0x00},
       {0x00, 0x10, 0x03, 0x01},
       "X64_7PRO"},
      {false,
       true,
       true,
       {0x22, 0x22, 0x00, 0x33, 0x22, 0x00, 0x02, 0x31, 0x01},
       {0x01, 0x33, 0x01, 0x23, 0x22, 0x00},
       {0x00, 0x00, 0x03, 0x01},
       "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.is_64_bit << c.big_endian << c.aligned);
    HeaderOptions h;
    h.is_64_bit = c.is_64_bit;
    h.big_endian = c.big_endian;
    h.aligned = c.aligned;
    h.charset_code = 29;
    const Bytes b = write_header(h, 3);
    // Copies n bytes starting at `at`, so whole runs can be compared with a single expectation.
    auto slice = [&](std::size_t at, std::size_t n) {
      return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                   b.begin() + static_cast<std::ptrdiff_t>(at + n));
    };
    EXPECT_EQ(slice(32, 9), c.at32);
    EXPECT_EQ(slice(48, 8), (Bytes{0x00, 0x00, 0x03, 0x01, 0x18, 0x1F, 0x10, 0x11}));
    // Bytes 56 to 63 repeat bytes 32 to 39 in every layout.
    EXPECT_EQ(slice(56, 8), slice(32, 8));
    EXPECT_EQ(slice(64, 6), c.at64);
    EXPECT_EQ(b[70], 29);
    EXPECT_EQ(slice(72, 4), c.at72);
    EXPECT_EQ(text_at(b, 84, 8), "SAS FILE");
    // The 40 bytes at 124 are 32 blanks followed by a space-padded "DATA".
    EXPECT_EQ(text_at(b, 124, 40), std::string(32, ' ') + "DATA    ");
    const std::size_t release = header_offsets(h).release;
    // The host name starts 8 bytes into the release block and is padded with NULs to 16 bytes, so
    // "Linux" is followed by 11 zero bytes.
    EXPECT_EQ(text_at(b, release + 8, 16), c.host + std::string(16 - c.host.size(), '\0'));
    // The file id is 4 bytes at release + 104, and the created time is repeated as a double at
    // release + 112.
    EXPECT_EQ(read_uint(b, release + 104, 4, c.big_endian), h.file_id);
    EXPECT_EQ(read_f64(b, release + 112, c.big_endian), h.created);
  }
}

// The default header is 1024 bytes long, as the size after the past-the-end patch shows.
TEST(WriterHeader, PatchAndTruncateMakeBrokenImages) {
  Bytes b = write_header(HeaderOptions{}, 1);
  // patch overwrites in place; the image keeps its length while the write fits inside it.
  patch(b, 12, {0x01, 0x02});
  EXPECT_EQ(b[12], 0x01);
  EXPECT_EQ(b[13], 0x02);
  // Writing one byte at size + 2 grows the image to 1024 + 2 + 1 = 1027 bytes, and the new byte is
  // last.
  patch(b, b.size() + 2, {0xAA});  // past the end: grows
  EXPECT_EQ(b.size(), 1027u);
  EXPECT_EQ(b.back(), 0xAA);
  EXPECT_EQ(truncated(b, 100).size(), 100u);
  HeaderOptions tiny;
  tiny.header_size = 200;
  // A 200-byte header is rejected with std::invalid_argument before any bytes are built. Every
  // release offset in the first test lies past 200.
  EXPECT_THROW((void)write_header(tiny, 0), std::invalid_argument);
}

// The four word-size and byte-order combinations.
const WordLayout kLayouts[] = {{true, false}, {true, true}, {false, false}, {false, true}};

// Default options with only the word size and byte order taken from the layout.
HeaderOptions header_for(const WordLayout& l) {
  HeaderOptions h;
  h.is_64_bit = l.is_64_bit;
  h.big_endian = l.big_endian;
  return h;
}

// A pointer of a rendered page, read back the way the format lays it out.
struct Pointer {
  // The offset and length are integer_size wide in the page; here they are widened to 64 bits.
  std::uint64_t offset, length;
  // The compression mode and subheader type are the two single bytes that follow the length.
  std::uint8_t compression, type;
};
// The pointer table starts right after the page header, one pointer_size entry per subheader. In
// the 64-bit layout (header 40, pointer 24, width 8), pointer 1 has its offset at 64, length at
// 72, compression at 80 and type at 81.
Pointer pointer_at(const Bytes& page, const WordLayout& l, std::size_t i) {
  const std::size_t at = l.page_header_size() + l.pointer_size() * i;
  const std::size_t w = l.integer_size();
  return {read_uint(page, at, w, l.big_endian), read_uint(page, at + w, w, l.big_endian),
          page.at(at + 2 * w), page.at(at + 2 * w + 1)};
}
// Reads a 2-byte field counted back from the end of the page header. Going by the tests, 8 back
// holds the page type, 6 back the block count and 4 back the subheader count. In the 64-bit layout
// these sit at 32, 34 and 36.
std::uint16_t page_field(const Bytes& page, const WordLayout& l, std::size_t back) {
  return static_cast<std::uint16_t>(read_uint(page, l.page_header_size() - back, 2, l.big_endian));
}

// Each layout is checked at its own offsets: 64-bit words are 8 bytes, and the 32-bit layout
// mostly halves the offsets (40 becomes 20, 120 becomes 60).
TEST(WriterSubheaders, SignaturesAndFieldsFollowTheLayout) {
  for (const auto& l : kLayouts) {
    SCOPED_TRACE(testing::Message() << l.is_64_bit << l.big_endian);
    const bool be = l.big_endian;
    const std::size_t w = l.integer_size();

    RowSizeFields f;
    f.row_length = 24;
    f.total_rows = 1000;
    f.mix_page_rows = 17;
    f.label = {1, 8, 5};
    f.compression = {0, 0, 8};
    const Bytes rs = row_size_subheader(l, f).bytes;
    // The row-size subheader has a fixed length: 808 bytes in the 64-bit layout and 480 in the
    // 32-bit one.
    ASSERT_EQ(rs.size(), l.is_64_bit ? 808u : 480u);
    EXPECT_EQ(read_uint(rs, 0, 4, be), kSigRowSize);
    if (l.is_64_bit) {
      EXPECT_EQ(read_uint(rs, 4, 4, be), 0u);
    }
    // Row length, total rows and mix-page rows are words 5, 6 and 15, so their offsets scale with
    // the word size.
    EXPECT_EQ(read_uint(rs, l.is_64_bit ? 40 : 20, w, be), 24u);
    EXPECT_EQ(read_uint(rs, l.is_64_bit ? 48 : 24, w, be), 1000u);
    EXPECT_EQ(read_uint(rs, l.is_64_bit ? 120 : 60, w, be), 17u);
    // The label reference is three 2-byte fields (block, offset, length) 130 bytes from the end,
    // so {1, 8, 5} reads back as 1, 8 and 5. The compression reference starts 118 from the end,
    // which puts its length at -114.
    EXPECT_EQ(read_uint(rs, rs.size() - 130, 2, be), 1u);
    EXPECT_EQ(read_uint(rs, rs.size() - 128, 2, be), 8u);
    EXPECT_EQ(read_uint(rs, rs.size() - 126, 2, be), 5u);
    EXPECT_EQ(read_uint(rs, rs.size() - 114, 2, be), 8u);

    // FFFFFFxx signatures are sign-extended in the 64-bit layout: a big-endian reader finds
    // FFFFFFFF first and the signature in the next four bytes.
    const Bytes text = column_text_subheader(l, to_bytes("ABCD")).bytes;
    // A text subheader is its signature slot (one word) followed directly by the text, so "ABCD"
    // gives w + 4 bytes.
    ASSERT_EQ(text.size(), w + 4);
    // In the 64-bit layout a big-endian reader sees the FFFFFFFF half first, so the signature sits
    // at 4; little-endian puts it at 0.
    EXPECT_EQ(read_uint(text, be && l.is_64_bit ? 4 : 0, 4, be), kSigColumnText);
    if (l.is_64_bit) {
      EXPECT_EQ(read_uint(text, be ? 0 : 4, 4, be), 0xFFFFFFFFu);
    }
    EXPECT_EQ(text_at(text, w, 4), "ABCD");

    // A column-size subheader holds its count in the word after its signature.
    EXPECT_EQ(read_uint(column_size_subheader(l, 3).bytes, w, w, be), 3u);

    // Entry counts: (len - 28) / 8 and (len - 28) / 16 in the 64-bit layout, (len - 20) / 8 and
    // (len - 20) / 12 in the 32-bit layout.
    const TextRef refs[] = {{0, 4, 3}, {2, 12, 7}};
    const Bytes names = column_names_subheader(l, refs).bytes;
    const std::size_t base = l.is_64_bit ? 28 : 20;
    // Each name entry is 8 bytes, so two entries add 16 bytes to the 28-byte or 20-byte base.
    EXPECT_EQ((names.size() - base) / 8, 2u);
    const std::size_t first = l.is_64_bit ? 16 : 12;
    // The second entry starts at first + 8, and its reference reads back as block 2, offset 12,
    // length 7.
    EXPECT_EQ(read_uint(names, first + 8, 2, be), 2u);
    EXPECT_EQ(read_uint(names, first + 10, 2, be), 12u);
    EXPECT_EQ(read_uint(names, first + 12, 2, be), 7u);

    // Each attribute is {offset, width, type}. The second entry's offset is a word, its width 4
    // bytes, and its type byte sits 14 (64-bit) or 10 (32-bit) bytes into the entry.
    const ColumnAttributes attrs[] = {{0, 8, 1}, {8, 12, 2}};
    const Bytes at = column_attributes_subheader(l, attrs).bytes;
    const std::size_t entry = l.is_64_bit ? 16 : 12;
    EXPECT_EQ((at.size() - base) / entry, 2u);
    EXPECT_EQ(read_uint(at, first + entry, w, be), 8u);
    EXPECT_EQ(read_uint(at, first + entry + w, 4, be), 12u);
    EXPECT_EQ(at.at(first + entry + (l.is_64_bit ? 14 : 10)), 2);

    // The first reference is the format and the second the label. The format's length lands at 50
    // or 38, just before the label's block at 52 or 40.
    const Bytes fl = format_label_subheader(l, {0, 40, 6}, {1, 0, 9}).bytes;
    EXPECT_EQ(fl.size(), l.is_64_bit ? 64u : 52u);
    EXPECT_EQ(read_uint(fl, l.is_64_bit ? 50 : 38, 2, be), 6u);
    EXPECT_EQ(read_uint(fl, l.is_64_bit ? 52 : 40, 2, be), 1u);
  }
}

// A capacity of 16 bytes per block lets a few short texts show both sharing and splitting.
TEST(WriterSubheaders, TextBlocksShareTextsAndSplitWhenFull) {
  TextBlocks t(16);
  // An empty text is not stored and gets the default reference.
  EXPECT_EQ(t.add(""), TextRef{});
  EXPECT_EQ(t.add("SASYZCRL"), (TextRef{0, 0, 8}));
  EXPECT_EQ(t.add("AB"), (TextRef{0, 8, 2}));
  // A repeated text returns the reference of its first copy instead of being stored again.
  EXPECT_EQ(t.add("SASYZCRL"), (TextRef{0, 0, 8}));
  // After 8 + 2 bytes of text the block reports 12 bytes, and adding 5 more would pass 16, so
  // "CDEFG" opens block 1 at offset 0.
  EXPECT_EQ(t.add("CDEFG"), (TextRef{1, 0, 5}));  // 12 + 5 > 16: a new block
  ASSERT_EQ(t.blocks().size(), 2u);
  EXPECT_EQ(t.blocks()[0].size(), 12u);
  // A text longer than one block can never fit, so it throws instead of splitting.
  EXPECT_THROW(t.add(std::string(17, 'x')), std::invalid_argument);
}

// Subheaders fill the page from its end downwards in the order they were pushed, and rows start
// after the pointer table.
TEST(WriterPages, HeaderPointersSubheadersAndRowsSitWhereTheFormatSays) {
  for (const auto& l : kLayouts) {
    SCOPED_TRACE(testing::Message() << l.is_64_bit << l.big_endian);
    const std::size_t h = l.page_header_size();
    Page page = make_page(kPageMix);
    page.subheaders.push_back(column_size_subheader(l, 2));
    page.subheaders.push_back(compressed_row_subheader(to_bytes("xyz")));
    page.subheaders.push_back(row_subheader(to_bytes("rowbytes")));
    page.rows = to_bytes("0123456789");
    page.row_count = 5;
    // The third argument is the page size; the rendered page is padded out to exactly that length.
    const RenderedPage r = render_page(page, l, 1024);
    const Bytes& b = r.bytes;
    ASSERT_EQ(b.size(), 1024u);
    EXPECT_EQ(page_field(b, l, 8), kPageMix);
    // The block count adds the 5 rows to the 3 subheaders.
    EXPECT_EQ(page_field(b, l, 6), 8u);  // rows + subheaders
    EXPECT_EQ(page_field(b, l, 4), 3u);
    // 32-bit: 24 + 3 * 12 = 60, rounded up to 64; 64-bit: 40 + 72 = 112.
    EXPECT_EQ(r.data_start, l.is_64_bit ? 112u : 64u);
    EXPECT_EQ(text_at(b, r.data_start, 10), "0123456789");
    const std::size_t col_size = l.is_64_bit ? 24 : 12;
    const Pointer p0 = pointer_at(b, l, 0), p1 = pointer_at(b, l, 1), p2 = pointer_at(b, l, 2);
    // The first subheader ends at the page end; a column-size subheader is 3 words, so it is 24 or
    // 12 bytes.
    EXPECT_EQ(p0.offset, 1024 - col_size);
    EXPECT_EQ(p0.length, col_size);
    // The compressed row bytes are placed directly below it.
    EXPECT_EQ(p1.offset, 1024 - col_size - 3);
    EXPECT_EQ(p1.compression, kPointerCompressed);
    EXPECT_EQ(p1.type, 1);
    EXPECT_EQ(text_at(b, p1.offset, 3), "xyz");
    EXPECT_EQ(p2.compression, kPointerPlain);
    EXPECT_EQ(p2.type, 1);
    EXPECT_EQ(text_at(b, p2.offset, 8), "rowbytes");

    // Data pages keep their rows right after the page header whatever the pointers.
    Page data = make_page(kPageData);
    data.rows = to_bytes("abc");
    data.row_count = 1;
    EXPECT_EQ(render_page(data, l, 1024).data_start, h);
    // With no subheaders, the block count of a data page is just its row count.
    EXPECT_EQ(page_field(render_page(data, l, 1024).bytes, l, 6), 1u);
  }
  // page_data_start rounds the end of the pointer table up to a multiple of 8. Two pointers end at
  // 24 + 24 = 48, which is already aligned; three end at 60, which becomes 64.
  const WordLayout l32{false, false};
  EXPECT_EQ(page_data_start(l32, 2), 48u);
  EXPECT_EQ(page_data_start(l32, 3), 64u);
}

// Pointer and count overrides are written as given, even when they disagree with where the bytes
// really are.
TEST(WriterPages, OverridesWriteBrokenPointersAndCounts) {
  const WordLayout l{true, false};
  Page page = make_page(0x9000);
  Subheader s = row_subheader(to_bytes("abcd"));
  // The pointer claims offset 5000 and a huge length, but the subheader bytes stay where the
  // writer put them.
  s.pointer_offset = 5000;
  s.pointer_length = 0xFFFFFFFFFFFFFFF0ull;
  s.compression = 2;
  page.subheaders.push_back(s);
  Subheader placed = row_subheader(to_bytes("zz"));
  // An explicit offset puts the subheader bytes at 200, and the pointer follows them there.
  placed.offset = 200;
  page.subheaders.push_back(placed);
  page.block_count = 7;
  // Counts written verbatim let a reader test see a subheader count that does not match the
  // pointer table.
  page.subheader_count = 0xFFFF;
  const Bytes b = render_page(page, l, 1024).bytes;
  EXPECT_EQ(page_field(b, l, 8), 0x9000);
  EXPECT_EQ(page_field(b, l, 6), 7u);
  EXPECT_EQ(page_field(b, l, 4), 0xFFFFu);
  EXPECT_EQ(pointer_at(b, l, 0).offset, 5000u);
  EXPECT_EQ(pointer_at(b, l, 0).length, 0xFFFFFFFFFFFFFFF0ull);
  EXPECT_EQ(pointer_at(b, l, 0).compression, 2);
  EXPECT_EQ(pointer_at(b, l, 1).offset, 200u);
  EXPECT_EQ(text_at(b, 200, 2), "zz");

  // A raw page is copied into the image as it is, with no header or pointers built.
  Page raw;
  raw.raw = to_bytes("garbage");
  EXPECT_EQ(text_at(render_page(raw, l, 1024).bytes, 0, 7), "garbage");

  Page full = make_page(kPageMeta);
  full.subheaders.push_back(row_subheader(Bytes(2000)));
  // A 2000-byte subheader cannot fit in a 1024-byte page, so rendering throws.
  EXPECT_THROW((void)render_page(full, l, 1024), std::invalid_argument);
}

// A number narrower than 8 bytes keeps the high-order bytes of its big-endian double, then byte
// order is applied. So -2.5 at width 3 keeps C0 04 00, and little-endian reverses these to 00 04
// C0.
TEST(WriterCells, NumbersKeepTheirMostSignificantBytes) {
  struct Case {
    double value;
    std::uint32_t width;
    bool big_endian;
    Bytes bytes;
  };
  // 1.0 is 3F F0 00 00 00 00 00 00; -2.5 is C0 04 00 00 00 00 00 00.
  const Case cases[] = {
      {1.0, 8, true, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {1.0, 8, false, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {-2.5, 3, true, {0xC0, 0x04, 0x00}},
      {-2.5, 3, false, {0x00, 0x04, 0xC0}},
      {1.0, 0, false, {}},
  };
  // Width 0 gives no bytes, and width 9 is rejected.
  for (const auto& c : cases) EXPECT_EQ(encode_number(c.value, c.width, c.big_endian), c.bytes);
  EXPECT_THROW((void)encode_number(1.0, 9, false), std::invalid_argument);
  // Strings are padded with spaces up to the width or cut down to it.
  EXPECT_EQ(encode_string("ab", 4), to_bytes("ab  "));
  EXPECT_EQ(encode_string("abcdef", 4), to_bytes("abcd"));
  // Every missing code maps to a NaN; with '.' the top 24 bits are FFFFFE.
  for (char code : {'.', '_', 'A', 'Z'}) EXPECT_TRUE(std::isnan(sas_missing(code)));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(sas_missing('.')) >> 40, 0xFFFFFEu);

  // Offsets are the running sum of widths: X is 4 bytes at 0, S is 3 at 4, and Y is 8 at 7, so a
  // row is 15 bytes.
  const auto cols = with_offsets({numeric("X", "", 4), string("S", 3), numeric("Y")});
  EXPECT_EQ(cols[1].offset, 4u);
  EXPECT_EQ(cols[2].offset, 7u);
  EXPECT_EQ(row_length_of(cols), 15u);
  // The row is 16 bytes, one more than the columns need. A Bytes value is copied as it is into its
  // cell, and the rest of that cell and the extra byte stay zero.
  const Bytes row = encode_row(cols, 16, {1.0, std::string("hi"), Bytes{1, 2}}, true);
  EXPECT_EQ(row, (Bytes{0x3F, 0xF0, 0, 0, 'h', 'i', ' ', 1, 2, 0, 0, 0, 0, 0, 0, 0}));
}

// Reads back, with the format's offsets, what build_file put on each page.
struct FileView {
  Bytes image;
  HeaderOptions header;
  WordLayout l;
  explicit FileView(const SasFile& f) : image(f.bytes()), header(f.header), l(f.layout()) {}
  [[nodiscard]] Bytes page(std::size_t i) const {
    const auto start =
        image.begin() + static_cast<std::ptrdiff_t>(header.header_size + header.page_size * i);
    return Bytes(start, start + header.page_size);
  }
  [[nodiscard]] std::size_t pages() const {
    return (image.size() - header.header_size) / header.page_size;
  }
};

// The text blocks of a file, and a reference resolved against them.
struct Texts {
  std::vector<Bytes> blocks;
  // Reads block, offset and length as 2-byte fields at `at`. A zero length gives "" without
  // touching the blocks, so the default reference resolves even when there are no blocks.
  [[nodiscard]] std::string resolve(const Bytes& sub, std::size_t at, bool be) const {
    const auto b = read_uint(sub, at, 2, be), o = read_uint(sub, at + 2, 2, be),
               n = read_uint(sub, at + 4, 2, be);
    return n == 0 ? "" : text_at(blocks.at(b), o, n);
  }
};

TEST(WriterDataset, SimpleDatasetHasMetadataThenDataPages) {
  for (const auto& l : kLayouts) {
    SCOPED_TRACE(testing::Message() << l.is_64_bit << l.big_endian);
    DatasetRecipe options;
    options.header = header_for(l);
    options.columns = {numeric("AGE", "BEST12"), string("NAME", 10), numeric("DAY", "DATE9", 4)};
    options.columns[1].label = "Given name";
    options.label = "People";
    // AGE (8), NAME (10) and DAY (4) make 22-byte rows.
    for (int i = 0; i < 300; ++i) options.rows.push_back({i * 1.0, std::string("n"), 1.0});
    const SasFile file = build_file(options);
    const FileView v(file);
    const bool be = l.big_endian;
    const std::size_t w = l.integer_size();

    // One meta page, then data pages of as many rows as fit with one bit a row after them.
    const std::size_t room = 4096 - l.page_header_size();
    // The capacity is the largest n with 22n + ceil(n/8) no more than room. In the 64-bit layout
    // room is 4056: 183 rows need 4026 + 23 = 4049, while 184 need 4048 + 23 = 4071. That gives
    // 183 rows per page, and 300 rows need 1 + 2 pages.
    const std::size_t per_page = data_page_capacity(l, 4096, 22);
    EXPECT_LE(per_page * 22 + (per_page + 7) / 8, room);
    EXPECT_GT((per_page + 1) * 22 + (per_page + 8) / 8, room);
    ASSERT_EQ(v.pages(), 1 + (300 + per_page - 1) / per_page);
    // The default header is 1024 bytes and the default page 4096.
    EXPECT_EQ(v.image.size(), 1024 + 4096 * v.pages());
    EXPECT_EQ(read_uint(v.image, header_offsets(options.header).page_count, w, be), v.pages());
    for (std::size_t i = 0; i < v.pages(); ++i) {
      // Each page starts with the file id XORed with its page number counted from 1.
      EXPECT_EQ(read_uint(v.page(i), 0, 4, be), options.header.file_id ^ (i + 1));
    }

    const Bytes meta = v.page(0);
    EXPECT_EQ(page_field(meta, l, 8), kPageMeta);
    // row size, column size, subheader counts, one text block, names, attributes, 3 formats and
    // labels, and the closing pointer over the free bytes.
    ASSERT_EQ(page_field(meta, l, 4), 10u);
    EXPECT_EQ(page_field(meta, l, 6), 10u);
    std::vector<Bytes> subs;
    // The first three subheaders are type 0; the text, names and attributes subheaders are type 1;
    // the three format and label subheaders are type 0.
    const std::uint8_t types[] = {0, 0, 0, 1, 1, 1, 0, 0, 0};
    std::uint64_t lowest = 4096;
    for (std::size_t i = 0; i < 9; ++i) {
      const Pointer p = pointer_at(meta, l, i);
      EXPECT_EQ(p.compression, 0);
      EXPECT_EQ(p.type, types[i]) << i;
      // The lowest subheader offset marks where the free bytes after the pointer table end.
      lowest = std::min(lowest, p.offset);
      subs.emplace_back(meta.begin() + static_cast<std::ptrdiff_t>(p.offset),
                        meta.begin() + static_cast<std::ptrdiff_t>(p.offset + p.length));
    }
    const std::size_t table_end = l.page_header_size() + 10 * l.pointer_size();
    const Pointer closing = pointer_at(meta, l, 9);
    EXPECT_EQ(closing.compression, kPointerTruncated);
    EXPECT_EQ(closing.offset, table_end);
    // The closing pointer covers the gap between the table and the lowest subheader, and the
    // free-bytes word at 24 or 12 repeats its length.
    EXPECT_EQ(closing.length, lowest - table_end);
    EXPECT_EQ(read_uint(meta, l.is_64_bit ? 24 : 12, w, be), lowest - table_end);  // free bytes

    Texts t;
    // The block is the text subheader without its signature word, so reference offsets count from
    // the block's own start.
    t.blocks.emplace_back(subs[3].begin() + static_cast<std::ptrdiff_t>(w), subs[3].end());
    // The block's size, then the character set, the blank creator words and the creating step.
    const std::size_t tail = l.is_64_bit ? 12 : 8;
    // The first 2 bytes give the block's size without the signature and the 12-byte or 8-byte
    // tail.
    EXPECT_EQ(read_uint(subs[3], w, 2, be), subs[3].size() - w - tail);
    EXPECT_EQ(t.blocks[0][11], options.header.charset_code);
    EXPECT_EQ(text_at(t.blocks[0], 12, 24), std::string(16, ' ') + "DATASTEP");
    const Bytes& rs = subs[0];
    EXPECT_EQ(read_uint(rs, l.is_64_bit ? 40 : 20, w, be), 22u);
    EXPECT_EQ(read_uint(rs, l.is_64_bit ? 48 : 24, w, be), 300u);
    EXPECT_EQ(read_uint(rs, 9 * w, w, be), 3u);            // columns
    // The name bytes are 3 + 4 + 3 = 10 for AGE, NAME and DAY.
    EXPECT_EQ(read_uint(rs, 12 * w, w, be), 10u);          // name bytes: AGE NAME DAY
    EXPECT_EQ(read_uint(rs, 13 * w, w, be), 4096u);        // page size
    EXPECT_EQ(read_uint(rs, rs.size() - 58, 2, be), 4u);   // longest name
    // The longest label is "Given name", which has 10 characters.
    EXPECT_EQ(read_uint(rs, rs.size() - 56, 2, be), 10u);  // longest label
    EXPECT_EQ(read_uint(rs, rs.size() - 42, 2, be), per_page);
    EXPECT_EQ(read_uint(rs, rs.size() - 32, 8, be), 300u);
    EXPECT_EQ(t.resolve(rs, rs.size() - 130, be), "People");
    // An uncompressed data set leaves the compression reference empty.
    EXPECT_EQ(t.resolve(rs, rs.size() - 118, be), "");
    EXPECT_EQ(t.resolve(rs, rs.size() - 106, be), "DATASTEP");
    // Places (page, pointer, both from 1): column size, last metadata subheader, first and last
    // row, first format.
    const std::size_t places = l.is_64_bit ? 512 : 264;
    const std::uint64_t last_page = v.pages();
    const std::uint64_t last_rows = 300 - per_page * (v.pages() - 2);
    const std::uint64_t expected_places[] = {1, 2, 1, 9, 2, 1, last_page, last_rows, 1, 7};
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(read_uint(rs, places + i * w, i % 2 ? 2 : w, be), expected_places[i]) << i;
    }
    // The column-size subheader holds the column count in the word after its signature.
    EXPECT_EQ(read_uint(subs[1], w, w, be), 3u);
    // Subheader counts: attributes, text and names, each on page 1 at its pointer.
    const Bytes& counts = subs[2];
    // The counts subheader repeats the text block size without its tail, the same value checked on
    // the text subheader above.
    EXPECT_EQ(read_uint(counts, w, w, be), t.blocks[0].size() - tail);
    const std::uint32_t kinds[] = {kSigColumnAttributes, kSigColumnText, kSigColumnNames};
    const std::uint64_t at[] = {6, 4, 5};
    for (std::size_t k = 0; k < 3; ++k) {
      // Each entry is 5 words long and starts after 14 words and 8 bytes. It holds a signature, a
      // count of 1, and the first and last pointer of that kind, both counted from 1. The text
      // subheader is pointer 3 from 0, so it is 4.
      const std::size_t entry = 14 * w + 8 + 5 * w * k;
      EXPECT_EQ(read_uint(counts, be && l.is_64_bit ? entry + 4 : entry, 4, be), kinds[k]);
      EXPECT_EQ(read_uint(counts, entry + w, w, be), 1u);
      EXPECT_EQ(read_uint(counts, entry + 2 * w, 2, be), at[k]);
      EXPECT_EQ(read_uint(counts, entry + 4 * w, 2, be), at[k]);
    }
    const std::size_t first = l.is_64_bit ? 16 : 12;
    EXPECT_EQ(t.resolve(subs[4], first + 8, be), "NAME");
    const std::size_t entry = l.is_64_bit ? 16 : 12;
    // DAY starts after AGE and NAME at 8 + 10 = 18.
    EXPECT_EQ(read_uint(subs[5], first + 2 * entry, w, be), 18u);  // DAY's offset
    EXPECT_EQ(read_uint(subs[5], first + 2 * entry + w, 4, be), 4u);
    EXPECT_EQ(read_uint(subs[5], first + 2 * entry + w + 4, 2, be), 0x400u);  // a short name
    // subs[8] is DAY's format and label subheader, and subs[7] is NAME's.
    EXPECT_EQ(t.resolve(subs[8], l.is_64_bit ? 46 : 34, be), "DATE9");
    EXPECT_EQ(t.resolve(subs[7], l.is_64_bit ? 52 : 40, be), "Given name");

    const Bytes data = v.page(1);
    EXPECT_EQ(page_field(data, l, 8), kPageData);
    EXPECT_EQ(page_field(data, l, 6), per_page);
    // The free bytes on a full data page are what the rows and their bitmap leave over.
    EXPECT_EQ(read_uint(data, l.is_64_bit ? 24 : 12, w, be),
              room - 22 * per_page - (per_page + 7) / 8);
    // Row 1 is the second row, so AGE holds 1.0 and NAME is "n" padded to 10.
    const std::size_t row1 = l.page_header_size() + 22;
    EXPECT_EQ(read_f64(data, row1, be), 1.0);
    EXPECT_EQ(text_at(data, row1 + 8, 10), "n         ");
    // The last page holds whatever the full data pages did not take.
    EXPECT_EQ(page_field(v.page(v.pages() - 1), l, 6), 300 - per_page * (v.pages() - 2));
  }
}

// The rows go on the metadata page between the pointer table and the subheaders; rows that do not
// fit continue on data pages.
TEST(WriterDataset, MixPageHoldsRowsBetweenPointersAndSubheaders) {
  const WordLayout l{false, true};
  DatasetRecipe options;
  options.header = header_for(l);
  options.columns = {numeric("X")};
  options.storage = RowStorage::MixPage;
  for (int i = 0; i < 1000; ++i) options.rows.push_back({i * 1.0});
  const SasFile file = build_file(options);
  ASSERT_EQ(file.pages[0].type, kPageMix);
  const FileView v(file);
  const Bytes mix = v.page(0);
  const std::uint16_t pointers = page_field(mix, l, 4);
  // Rows start at the end of the pointer table rounded up to 8.
  const std::uint32_t start = page_data_start(l, pointers);
  std::uint64_t lowest = 4096;
  for (std::size_t i = 0; i < pointers; ++i)
    lowest = std::min(lowest, pointer_at(mix, l, i).offset);
  // The closing pointer is empty and sits at the lowest subheader.
  const Pointer closing = pointer_at(mix, l, pointers - 1u);
  EXPECT_EQ(closing.compression, kPointerTruncated);
  EXPECT_EQ(closing.offset, lowest);
  // The rows fill the space up to the lowest subheader, so the closing pointer has length 0 and
  // sits where the free bytes would end.
  EXPECT_EQ(closing.length, 0u);
  // As many rows as fit with one bit a row after them.
  std::uint64_t mix_rows = (lowest - start) / 8;
  while (mix_rows * 8 + (mix_rows + 7) / 8 > lowest - start) --mix_rows;
  // In the 32-bit layout the free-bytes word is at 12; here it is what the rows and bitmap leave.
  EXPECT_EQ(read_uint(mix, 12, 4, true), lowest - start - 8 * mix_rows - (mix_rows + 7) / 8);
  EXPECT_EQ(page_field(mix, l, 6), pointers + mix_rows);
  EXPECT_EQ(file.pages[0].row_count, mix_rows);
  // Row 3 is 24 bytes in and holds 3.0.
  EXPECT_EQ(read_f64(mix, start + 8 * 3, true), 3.0);
  const Bytes rs = file.pages[0].subheaders[0].bytes;
  // Word 15 of the 32-bit row-size subheader, at 60, holds the rows per mix page.
  EXPECT_EQ(read_uint(rs, 60, 4, true), mix_rows);  // rows per mix page
  EXPECT_EQ(page_field(v.page(1), l, 8), kPageData);
  // The first data-page row, right after the 24-byte header, continues the numbering at mix_rows.
  EXPECT_EQ(read_f64(v.page(1), 24, true), static_cast<double>(mix_rows));
}

TEST(WriterDataset, RowSubheaderAndCompressedStorage) {
  const WordLayout l{true, false};
  DatasetRecipe options;
  options.header = header_for(l);
  options.columns = {string("S", 16)};
  // Odd rows are "same" and even rows "mixed", so each kind makes up half of the 50 rows.
  for (int i = 0; i < 50; ++i) options.rows.push_back({std::string(i % 2 ? "same" : "mixed")});

  options.storage = RowStorage::Subheaders;
  options.rows_per_subheader = 3;
  const SasFile rows = build_file(options);
  std::uint64_t total = 0;
  for (std::size_t i = 1; i < rows.pages.size(); ++i) {
    EXPECT_EQ(rows.pages[i].type, kPageMix);
    for (const auto& s : rows.pages[i].subheaders) {
      EXPECT_EQ(s.type, 1);
      // Every row subheader holds whole 16-byte rows, at most rows_per_subheader of them.
      EXPECT_EQ(s.bytes.size() % 16, 0u);
      total += s.bytes.size() / 16;
    }
  }
  EXPECT_EQ(total, 50u);
  // Word 15 of the 64-bit row-size subheader holds the row count of the first page that carries
  // rows.
  EXPECT_EQ(read_uint(rows.pages[0].subheaders[0].bytes, 120, 8, false), rows.pages[1].row_count);

  // Rows whose compressed form is not shorter stay plain (compression 0, type 1).
  options.storage = RowStorage::Compressed;
  // The compressor shortens only rows that start with 's' and returns every other row unchanged,
  // so those rows are not shorter.
  options.compressor = [](std::span<const std::uint8_t> row) {
    return row[0] == 's' ? Bytes{0xC0, 's'} : Bytes(row.begin(), row.end());
  };
  const SasFile packed = build_file(options);
  const FileView v(packed);
  const Bytes page0 = v.page(0);
  EXPECT_EQ(page_field(page0, l, 8), kPageMeta);
  int compressed = 0, plain = 0;
  for (std::size_t p = 0; p < v.pages(); ++p) {
    const Bytes page = v.page(p);
    for (std::size_t i = 0; i < page_field(page, l, 4); ++i) {
      const Pointer ptr = pointer_at(page, l, i);
      // Rows are 16 bytes plain or 2 compressed; no metadata subheader is that short.
      if (ptr.type != 1 || ptr.compression == kPointerTruncated || ptr.length > 16) continue;
      if (ptr.compression == kPointerCompressed) {
        ++compressed;
        EXPECT_EQ(text_at(page, ptr.offset, ptr.length), "\xC0s");
      } else {
        ++plain;
        EXPECT_EQ(text_at(page, ptr.offset, ptr.length), "mixed" + std::string(11, ' '));
      }
    }
  }
  EXPECT_EQ(compressed, 25);
  EXPECT_EQ(plain, 25);
  // Every page with subheaders closes with a pointer over its free bytes.
  for (std::size_t p = 0; p < v.pages(); ++p) {
    if (p == 1) continue;
    const Bytes page = v.page(p);
    const std::uint16_t n = page_field(page, l, 4);
    const Pointer closing = pointer_at(page, l, n - 1u);
    EXPECT_EQ(closing.compression, kPointerTruncated);
    EXPECT_EQ(closing.type, 1);
    // In the 64-bit layout the closing pointer is the last of n, so it starts where the table
    // ends: 40 + 24n.
    EXPECT_EQ(closing.offset, 40u + 24u * n);
    // The free-bytes word at 24 repeats the closing pointer's length.
    EXPECT_EQ(read_uint(page, 24, 8, false), closing.length);
  }
  // The second page is SAS's page of type 0x9000 with one empty pointer.
  EXPECT_EQ(page_field(v.page(1), l, 8), kPageComp);
  EXPECT_EQ(page_field(v.page(1), l, 6), 2u);
  EXPECT_EQ(page_field(v.page(1), l, 4), 1u);
  // The compression text follows the first text block's 12 bytes of its own.
  const Pointer text = pointer_at(page0, l, 3);
  EXPECT_EQ(text.type, 1);
  // The compression name starts 12 bytes into the block, which itself starts after the 8-byte
  // signature.
  EXPECT_EQ(text_at(page0, text.offset + 8 + 12, 8), "SASYZCRL");
  EXPECT_EQ(pointer_at(page0, l, 0).type, 1);  // all metadata of a compressed data set
}

TEST(WriterDataset, OverridesAndPatchesReachTheImage) {
  DatasetRecipe options;
  options.columns = {numeric("A"), numeric("B")};
  options.rows = {{1.0, 2.0}};
  // The declared totals, column count and row length are written instead of the values derived
  // from the columns and rows.
  options.total_rows = 7;
  options.column_count = 1;
  options.row_length = 32;
  options.write_format_label = false;
  options.max_entries_per_subheader = 1;
  SasFile file = build_file(options);
  // row size, column size, counts, text, 2 names and 2 attribute subheaders of one entry each,
  // and the closing pointer.
  ASSERT_EQ(file.pages[0].subheaders.size(), 9u);
  const Bytes& rs = file.pages[0].subheaders[0].bytes;
  EXPECT_EQ(read_uint(rs, 40, 8, false), 32u);
  EXPECT_EQ(read_uint(rs, 48, 8, false), 7u);
  EXPECT_EQ(read_uint(file.pages[0].subheaders[1].bytes, 8, 8, false), 1u);
  // The one row is encoded at the declared 32 bytes, not the 16 its two columns need.
  EXPECT_EQ(file.pages[1].rows.size(), 32u);

  const std::uint64_t ptr = file.pointer_offset(0, 1);
  // A file offset: the 1024-byte header, then the 40-byte page header, then one 24-byte pointer.
  EXPECT_EQ(ptr, 1024u + 40 + 24);
  // Offset and length take 8 bytes each, so + 16 is pointer 1's compression byte.
  file.patch(ptr + 16, {4});
  // A size cuts the image 100 bytes into page 1 and is applied in bytes(), after the patches.
  file.size = file.page_offset(1) + 100;
  const Bytes b = file.bytes();
  EXPECT_EQ(b.size(), 1024u + 4096 + 100);
  EXPECT_EQ(b[ptr + 16], 4);
  // After the block's 12 bytes and the three creator words.
  EXPECT_EQ(text_at(b, file.subheader_offset(0, 3) + 8 + 36, 1), "A");

  const auto dir = scratch_dir("writer");
  file.write(dir / "cut.sas7bdat");
  // write() saves the patched and cut image that bytes() returns.
  EXPECT_EQ(std::filesystem::file_size(dir / "cut.sas7bdat"), b.size());
  file.patches.clear();
  // With patches and size cleared, write() saves the whole rendered file.
  file.size.reset();
  file.write(dir / "whole.sas7bdat");
  EXPECT_EQ(std::filesystem::file_size(dir / "whole.sas7bdat"), 1024u + 2 * 4096);
}

TEST(WriterDataset, GeneratedRowsAndEmptyDatasets) {
  DatasetRecipe options;
  options.columns = {numeric("X")};
  options.generated_rows = 1000;
  // The generator fills each preallocated row from its index instead of taking values from rows.
  options.generator = [](std::uint64_t i, std::span<std::uint8_t> row) {
    const Bytes b = encode_number(static_cast<double>(i), 8, false);
    std::copy(b.begin(), b.end(), row.begin());
  };
  const SasFile file = build_file(options);
  // The last 8 bytes of the last page's rows belong to row 999.
  EXPECT_EQ(read_f64(file.pages.back().rows, file.pages.back().rows.size() - 8, false), 999.0);

  // Even with no columns or rows the file still has its header and one page.
  const Bytes empty = simple_dataset({}, {});
  EXPECT_EQ(empty.size(), 1024u + 4096);
}
// Round trips through the reader: what the writer declares is what open_dataset finds, and the
// rows the page plan points at are the rows written.

// Every row a raw scan emits, in row order.
std::vector<Bytes> scanned_rows(const sas7bdat::Dataset& ds) {
  // Collects each row the scan passes to the callback, in the order given.
  std::vector<Bytes> rows;
  auto stats = sas7bdat::visit_raw_rows(
      sas7bdat::ScanRequest(ds), [&](std::uint64_t index, std::span<const std::uint8_t> row) {
        // Checks that indices arrive in order with no gaps, starting from 0.
        EXPECT_EQ(index, rows.size());
        rows.emplace_back(row.begin(), row.end());
      });
  // A failed scan is reported here, and the rows gathered so far are still returned.
  EXPECT_TRUE(stats.has_value()) << stats.error().display();
  return rows;
}

struct RoundTrip {
  sas7bdat::Dataset mapped, buffered;
};

// Writes the image to a scratch file and opens it twice: once with automatic I/O and once with
// buffered reads only. Both must agree on metadata, layout and plan. If either open fails, an
// empty pair comes back, and callers check metadata before using it.
RoundTrip open_both(const Bytes& image, const std::string& name) {
  const auto path = scratch_dir("writer_round_trip") / name;
  write_file(path, image);
  auto mapped = sas7bdat::open_dataset(path.string(), {sas7bdat::IoBackend::Auto});
  auto buffered = sas7bdat::open_dataset(path.string(), {sas7bdat::IoBackend::BufferedOnly});
  if (!mapped || !buffered) {
    // Shows the error of whichever open failed, the mapped one first.
    ADD_FAILURE() << (mapped ? buffered.error().display() : mapped.error().display());
    return {};
  }
  EXPECT_EQ(*mapped->metadata, *buffered->metadata);
  EXPECT_EQ(*mapped->layout, *buffered->layout);
  EXPECT_EQ(*mapped->plan, *buffered->plan);
  return {*mapped, *buffered};
}

TEST(WriterRoundTrip, EveryStorageInEveryLayoutOpensAsWritten) {
  struct Case {
    RowStorage storage;
    std::string compression;  // "", "SASYZCRL" or "SASYZCR2"
    sas7bdat::CompressionKind kind;
    sas7bdat::RowProducerKind first_rows;  // the producer of the first page with rows
  };
  using PK = sas7bdat::RowProducerKind;
  const Case cases[] = {
      {RowStorage::DataPages, "", sas7bdat::CompressionKind::Uncompressed, PK::Contiguous},
      {RowStorage::MixPage, "", sas7bdat::CompressionKind::Uncompressed, PK::Contiguous},
      {RowStorage::Subheaders, "", sas7bdat::CompressionKind::Uncompressed, PK::Spans},
      {RowStorage::Compressed, "SASYZCRL", sas7bdat::CompressionKind::Rle, PK::CompressedSpans},
      {RowStorage::Compressed, "SASYZCR2", sas7bdat::CompressionKind::Rdc, PK::CompressedSpans},
  };
  // Runs every storage and compression choice in all four layouts, 20 files in all.
  for (const auto& l : kLayouts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << l.is_64_bit << l.big_endian << " storage "
                                      << static_cast<int>(c.storage) << " " << c.compression);
      DatasetRecipe options;
      options.header = header_for(l);
      options.header.table_name = "ROUNDTRIP";
      options.header.charset_code = 62;
      options.label = "Round trip";
      options.columns = {numeric("ID", "BEST12"), string("NAME", 12, "$12"),
                         numeric("BORN", "DATE9", 4), numeric("AT", "DATETIME20"),
                         numeric("SHORT", "", 3)};
      options.columns[1].label = "Full name";
      for (int i = 0; i < 700; ++i) {
        // Every fifth AT is missing, and NAME switches between a short and a long value, so runs
        // in the compressed rows differ from row to row.
        options.rows.push_back({i * 1.5, std::string(i % 3 ? "Ann" : "Bartholomew"), 365.0 * i,
                                i % 5 ? 1.9e9 + i : sas_missing(), static_cast<double>(i % 7)});
      }
      options.storage = c.storage;
      options.compression_text = c.compression;
      options.rows_per_subheader = 2;
      if (c.kind == sas7bdat::CompressionKind::Rle)
        options.compressor = [](auto r) { return rle_compress(r); };
      if (c.kind == sas7bdat::CompressionKind::Rdc)
        options.compressor = [](auto r) { return rdc_compress(r); };

      const SasFile file = build_file(options);
      const Bytes image = file.bytes();
      const RoundTrip rt = open_both(image, "dataset.sas7bdat");
      // If opening failed, the failure is already recorded, and there is nothing to check.
      if (!rt.mapped.metadata) continue;
      const auto& md = *rt.mapped.metadata;
      EXPECT_EQ(md.table_name, "ROUNDTRIP");
      EXPECT_EQ(md.label, "Round trip");
      // The test expects charset code 62 to be reported as WINDOWS-1252.
      EXPECT_EQ(md.encoding, "WINDOWS-1252");
      EXPECT_EQ(md.page_count, file.pages.size());
      EXPECT_EQ(md.row_count, 700u);
      EXPECT_EQ(md.page_size, 4096u);
      // 8 + 12 + 4 + 8 + 3 = 35 bytes per row.
      EXPECT_EQ(md.row_len, 35u);
      EXPECT_EQ(md.big_endian, l.big_endian);
      EXPECT_EQ(md.compression, c.kind);
      EXPECT_EQ(md.created, sas7bdat::SystemTime(std::chrono::seconds(
                                static_cast<std::int64_t>(kSas2020) - 315619200)));

      const auto& layout = *rt.mapped.layout;
      EXPECT_EQ(layout.is_64_bit, l.is_64_bit);
      EXPECT_EQ(layout.release, "9.0401M6");
      EXPECT_EQ(layout.header_size, 1024u);
      using LT = sas7bdat::LogicalType;
      // Each column is listed as name, label, format, index, width, offset and logical type. SHORT
      // has no format and is read as a plain float.
      const std::vector<sas7bdat::ColumnInfo> expected = {
          {"ID", std::nullopt, "BEST12", 0, 8, 0, LT::Float},
          {"NAME", "Full name", "$12", 1, 12, 8, LT::String},
          {"BORN", std::nullopt, "DATE9", 2, 4, 20, LT::Date},
          {"AT", std::nullopt, "DATETIME20", 3, 8, 24, LT::DateTime},
          {"SHORT", std::nullopt, std::nullopt, 4, 3, 32, LT::Float},
      };
      EXPECT_EQ(layout.columns, expected);

      EXPECT_EQ(rt.mapped.plan->planned_rows, 700u);
      const auto& producers = rt.mapped.plan->producers;
      const auto first = std::find_if(producers.begin(), producers.end(),
                                      [](const auto& p) { return p.row_count > 0; });
      ASSERT_NE(first, producers.end());
      EXPECT_EQ(first->kind, c.first_rows);
      if (c.storage == RowStorage::MixPage) {
        // In mix-page storage the first rows come from the metadata page itself.
        EXPECT_EQ(first->page_index, 0u);
      }
      const std::vector<Bytes> rows = scanned_rows(rt.mapped);
      ASSERT_EQ(rows.size(), 700u);
      const auto columns = with_offsets(options.columns);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // Each scanned row must match what encode_row makes from the same values in the layout's
        // byte order.
        ASSERT_EQ(rows[i], encode_row(columns, 35, options.rows[i], l.big_endian)) << "row " << i;
      }
      // The buffered backend must yield the same bytes as the mapped one.
      EXPECT_EQ(scanned_rows(rt.buffered), rows);
    }
  }
}

TEST(WriterRoundTrip, DeclaredFieldsOverrideWhatTheReaderSees) {
  DatasetRecipe options;
  // The second column has an empty name, to see what name the reader gives it.
  options.columns = {numeric("A"), numeric(""), numeric("C")};
  options.rows = {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, {7.0, 8.0, 9.0}};
  options.column_count = 2;
  options.total_rows = 2;
  options.max_entries_per_subheader = 1;  // names and attributes spread over several subheaders
  options.header.is_64_bit = false;
  options.header.page_size = 1024;
  options.header.header_size = 4096;
  const RoundTrip rt = open_both(build_dataset(options), "overrides.sas7bdat");
  ASSERT_TRUE(rt.mapped.layout);
  ASSERT_EQ(rt.mapped.layout->columns.size(), 2u);
  // The reader names the nameless column "COL2", and only two columns remain because column_count
  // says 2.
  EXPECT_EQ(rt.mapped.layout->columns[1].name, "COL2");
  EXPECT_EQ(rt.mapped.layout->columns[1].offset, 8u);
  // The declared total of 2 wins over the three rows actually written.
  EXPECT_EQ(rt.mapped.metadata->row_count, 2u);
  EXPECT_EQ(rt.mapped.plan->planned_rows, 2u);
  // A 4096-byte header ahead of 1024-byte pages is read as declared.
  EXPECT_EQ(rt.mapped.layout->header_size, 4096u);
}

TEST(WriterRoundTrip, BrokenVariantsGiveTheirErrors) {
  const Bytes good = simple_dataset({numeric("X")}, {{1.0}});
  // Builds the one-column data set with one recipe change, so each case differs from a working
  // file in a single field.
  auto make = [&](auto&& change) {
    DatasetRecipe options;
    options.columns = {numeric("X")};
    options.rows = {{1.0}};
    change(options);
    return build_dataset(options);
  };
  struct Case {
    std::string name;
    Bytes image;
    std::string error;
  };
  Bytes bad_magic = good;
  // Overwrites 4 magic bytes from offset 12; the reader's error lists exactly these bytes.
  patch(bad_magic, 12, {0xC2, 0xEA, 0x81, 0x61});
  // Each image must fail to open with exactly this message.
  const Case cases[] = {
      {"short", truncated(good, 100), "header error: failed to fill whole buffer"},
      {"magic", bad_magic, "header error: invalid magic: [C2, EA, 81, 61]"},
      {"endianness", make([](DatasetRecipe& s) { s.header.endianness_byte = 2; }),
       "header error: unexpected endianness"},
      {"header size", make([](DatasetRecipe& s) { s.header.header_size_field = 0x04000000; }),
       "header error: header size outside expected range"},
      {"page size", make([](DatasetRecipe& s) { s.header.page_size_field = 0; }),
       "header error: page size outside expected range"},
      {"page count",
       make([](DatasetRecipe& s) { s.header.page_count = 0x0000000100000000ull + 0x1000001; }),
       "header error: page count outside expected range"},
      {"release", make([](DatasetRecipe& s) { s.header.release = ""; }),
       "header error: missing release string"},
      {"charset", make([](DatasetRecipe& s) { s.header.charset_code = 74; }),
       "unsupported: character set code 74"},
      {"no row size", make([](DatasetRecipe& s) { s.write_row_size = false; }),
       "metadata error: row size subheader missing from SAS metadata"},
      {"short row size", make([](DatasetRecipe& s) { s.row_size_length = 129; }),
       "metadata error: row size subheader missing label ref"},
  };
  for (const auto& c : cases) {
    const auto path = scratch_dir("writer_broken") / (c.name + ".sas7bdat");
    write_file(path, c.image);
    auto ds = sas7bdat::open_dataset(path.string());
    ASSERT_FALSE(ds.has_value()) << c.name;
    EXPECT_EQ(ds.error().display(), c.error) << c.name;
  }

  // A compression byte of 2 on a mix page fails the page plan.
  DatasetRecipe options;
  options.columns = {numeric("X")};
  options.rows = {{1.0}};
  options.storage = RowStorage::Subheaders;
  SasFile file = build_file(options);
  // The first row subheader of the last mix page gets compression mode 2; the header and metadata
  // stay valid, so the error comes from the page plan.
  file.pages.back().subheaders.front().compression = 2;
  const auto path = scratch_dir("writer_broken") / "mode.sas7bdat";
  file.write(path);
  auto ds = sas7bdat::open_dataset(path.string());
  ASSERT_FALSE(ds.has_value());
  EXPECT_EQ(ds.error().display(), "corruption error: unsupported subheader compression mode 2");
}
}  // namespace
}  // namespace sastest
