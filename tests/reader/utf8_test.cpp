#include "utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace sas7bdat {
namespace {

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u3000\u00A0\u0085a\u2028\u2029\u202F\u205F\u1680\u2000\u200A", "a"},
      {"\u200Ba\u200B", "\u200Ba\u200B"},  // zero-width space is not white space
      {"\uFEFFa", "\uFEFFa"},
      {"\u00E9 ", "\u00E9"},
      {" \U0001F600", "\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
}

TEST(Utf8, ValidatesAndConvertsAcrossWordBoundaries) {
  // A malformed byte at every position of a text longer than one machine word.
  for (std::size_t at = 0; at < 19; ++at) {
    std::string bytes(19, 'x');
    bytes[at] = '\xFF';
    std::string expected(19, 'x');
    expected.replace(at, 1, "\uFFFD");
    EXPECT_FALSE(is_valid_utf8(as_bytes(bytes))) << at;
    EXPECT_FALSE(is_ascii(as_bytes(bytes))) << at;
    std::string out;
    EXPECT_TRUE(append_utf8_lossy(as_bytes(bytes), out)) << at;
    EXPECT_EQ(out, expected) << at;
  }
  // A two-byte character at every position, whole, cut short or with a bad second byte.
  for (std::size_t at = 0; at + 1 < 19; ++at) {
    std::string bytes(19, 'x');
    bytes.replace(at, 2, "\u00E9");
    EXPECT_TRUE(is_valid_utf8(as_bytes(bytes))) << at;
    EXPECT_FALSE(is_valid_utf8(as_bytes(std::string_view(bytes).substr(0, at + 1)))) << at;
    bytes[at + 1] = 'y';
    EXPECT_FALSE(is_valid_utf8(as_bytes(bytes))) << at;
    bytes[at] = '\xC1';  // overlong lead byte
    bytes[at + 1] = '\xA9';
    EXPECT_FALSE(is_valid_utf8(as_bytes(bytes))) << at;
  }
  EXPECT_TRUE(is_valid_utf8(as_bytes("plain ASCII and \u00E9\u4E00\U0001F600")));
  EXPECT_EQ(utf8_lossy(as_bytes("ok")), "ok");
}

TEST(Utf8, CellValidationAgreesAtEveryLengthAndPosition) {
  // One sequence in ASCII text, at every position of texts of 1 to 20 bytes (shorter than a
  // word, a word with a lead byte in its last place, a word and a tail), whole or cut short.
  struct Case {
    std::string_view sequence;
    bool valid;
  };
  const Case cases[] = {
      {"\u00E9", true},
      {"\u07FF", true},
      {"\u4E00", true},
      {"\U0001F600", true},
      {"\xC2\x80", true},
      {"\xC1\xA9", false},
      {"\xC0\x80", false},
      {"\x80", false},
      {"\xE0\x80\x80", false},
      {"\xED\xA0\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3\xC3", false},
      {"\xC3 ", false},
  };
  for (const Case& c : cases) {
    for (std::size_t len = 1; len <= 20; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string text(len, 'x');
        const std::size_t fits = std::min(c.sequence.size(), len - at);
        text.replace(at, fits, c.sequence.substr(0, fits));
        const bool valid = c.valid && fits == c.sequence.size();
        const std::string what = std::to_string(len) + " bytes, at " + std::to_string(at);
        EXPECT_EQ(is_valid_utf8(as_bytes(text)), valid) << what;
        EXPECT_EQ(is_valid_utf8_cell(as_bytes(text)), valid) << what;
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8_cell({}));
}

}  // namespace
}  // namespace sas7bdat
