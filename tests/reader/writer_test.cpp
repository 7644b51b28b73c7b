// Checks the test-support writer's bytes at the offsets the file format fixes, so that reader
// tests built on it fail for reader faults rather than writer faults.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "support/sas_writer.h"

namespace sastest {
namespace {

std::uint64_t read_uint(const Bytes& b, std::size_t offset, std::size_t width, bool big_endian) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::uint64_t byte = b.at(offset + (big_endian ? i : width - 1 - i));
    v = (v << 8) | byte;
  }
  return v;
}
double read_f64(const Bytes& b, std::size_t offset, bool big_endian) {
  return std::bit_cast<double>(read_uint(b, offset, 8, big_endian));
}
std::string text_at(const Bytes& b, std::size_t offset, std::size_t width) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(offset),
                     b.begin() + static_cast<std::ptrdiff_t>(offset + width));
}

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
    const Bytes b = write_header(h, 7);
    ASSERT_EQ(b.size(), 2048u);
    EXPECT_EQ(std::memcmp(b.data(), kMagic.data(), 32), 0);
    EXPECT_EQ(b[32], c.is_64_bit ? '3' : '2');
    EXPECT_EQ(b[35], h.aligned.value_or(c.is_64_bit) ? '3' : '"');
    EXPECT_EQ(b[37], c.big_endian ? 0 : 1);
    EXPECT_EQ(b[70], 62);
    EXPECT_EQ(text_at(b, 92, 32), "CLASS" + std::string(27, ' '));
    const HeaderOffsets at = header_offsets(h);
    EXPECT_EQ(at.created, c.created);
    EXPECT_EQ(read_f64(b, c.created, c.big_endian), 123.5);
    EXPECT_EQ(read_f64(b, c.created + 8, c.big_endian), 456.25);
    EXPECT_EQ(read_f64(b, c.created + 16, c.big_endian), 0.0);
    EXPECT_EQ(read_uint(b, c.header_size, 4, c.big_endian), 2048u);
    EXPECT_EQ(read_uint(b, c.header_size + 4, 4, c.big_endian), 8192u);
    EXPECT_EQ(read_uint(b, c.page_count, c.count_width, c.big_endian), 7u);
    EXPECT_EQ(at.release, c.release);
    EXPECT_EQ(text_at(b, c.release, 8), "9.0401M6");
  }
}

TEST(WriterHeader, RawOverridesWriteExactlyWhatTheTestAsks) {
  HeaderOptions h;
  h.magic_byte_15 = 0x63;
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
  EXPECT_EQ(header_offsets(h).header_size, 196u);  // byte 35 is not '3': no shift
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 196, b.begin() + 204)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(read_uint(b, 204, 8, false), 0xDEADBEEF0000000Cull);
  EXPECT_EQ(text_at(b, 220, 8), "9.4     ");
  EXPECT_EQ(text_at(b, 92, 32), std::string(32, '\0'));
}

TEST(WriterHeader, PatchAndTruncateMakeBrokenImages) {
  Bytes b = write_header(HeaderOptions{}, 1);
  patch(b, 12, {0x01, 0x02});
  EXPECT_EQ(b[12], 0x01);
  EXPECT_EQ(b[13], 0x02);
  patch(b, b.size() + 2, {0xAA});  // past the end: grows
  EXPECT_EQ(b.size(), 1027u);
  EXPECT_EQ(b.back(), 0xAA);
  EXPECT_EQ(truncated(b, 100).size(), 100u);
  HeaderOptions tiny;
  tiny.header_size = 200;
  EXPECT_THROW(write_header(tiny, 0), std::invalid_argument);
}

}  // namespace
}  // namespace sastest
