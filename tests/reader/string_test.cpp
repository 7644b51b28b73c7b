#include "scan/string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utf8.h"

namespace sas7bdat {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) { return as_bytes(s); }

TextDecoder windows_1252() {
  auto d = encoding_for_label("windows-1252");
  EXPECT_TRUE(d.has_value());
  return d.value_or(TextDecoder());
}

TEST(TrimFixedString, RemovesTrailingSpacesAndNulsOnly) {
  struct Case {
    std::string cell;
    std::string trimmed;
    bool ascii;
  };
  const Case cases[] = {
      {"", "", true},
      {"    ", "", true},
      {std::string("\0 \0 ", 4), "", true},
      {std::string(40, ' '), "", true},
      {"ab  ", "ab", true},
      {"  ab", "  ab", true},
      {std::string("ab\0\0 \0", 6), "ab", true},
      {std::string("a\0b ", 4), std::string("a\0b", 3), true},
      {"x" + std::string(16, ' '), "x", true},
      {"12345678" + std::string(8, '\0'), "12345678", true},
      {"a b\t", "a b\t", true},
      {"caf\xC3\xA9   ", "caf\xC3\xA9", false},
      {"\x80" + std::string(9, ' '), "\x80", false},
      {"abcdefgh\xFF" + std::string(3, ' '), "abcdefgh\xFF", false},
  };
  for (const Case& c : cases) {
    const TrimmedString t = trim_fixed_string(bytes_of(c.cell));
    EXPECT_EQ(as_text(t.bytes), c.trimmed);
    EXPECT_EQ(t.bytes.data(), reinterpret_cast<const std::uint8_t*>(c.cell.data()));
    EXPECT_EQ(t.is_ascii, c.ascii) << c.cell;
  }
}

TEST(TrimFixedString, FindsTheLastKeptByteAtEveryPositionOfAWord) {
  // Bytes that differ from 0x00 or 0x20 in one bit only, or only in the high bit, must be kept.
  // Cells shorter than a word, of whole words, and with a tail.
  for (const char kept : {'\x01', '\x21', '\x80', '\xA0', 'x'}) {
    for (const std::size_t size : {1, 3, 4, 5, 7, 8, 9, 15, 16, 20}) {
      for (std::size_t len = 0; len <= size; ++len) {
        std::string cell(size, ' ');
        for (std::size_t i = 0; i < size; i += 3) cell[i] = '\0';
        if (len > 0) cell[len - 1] = kept;
        const auto trimmed = trim_trailing_pad(bytes_of(cell));
        EXPECT_EQ(trimmed.size(), len)
            << int(static_cast<unsigned char>(kept)) << " at " << len << " of " << size;
      }
    }
  }
}

TEST(RepairMojibake, UndoesOneRoundOfLatin1ReadingOnlyWhenItYieldsUtf8) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"\xC3\x83\xC2\xA9", "\xC3\xA9"},          // "Ã©" -> "é"
      {"caf\xC3\x83\xC2\xA9!", "caf\xC3\xA9!"},  // inside ASCII
      {"\xC3\x82\xC2\xB0", "\xC2\xB0"},          // "Â°" -> "°"
      {"plain", "plain"},                        // ASCII
      {"\xC3\xA9", "\xC3\xA9"},                  // "é": no U+00C2 or U+00C3
      {"\xC3\x83(", "\xC3\x83("},                // C3 28 is not UTF-8
      {"\xC3\x83", "\xC3\x83"},                  // a lone C3 byte
      {"\xC3\x83\xC2\xA9\xE2\x82\xAC", "\xC3\x83\xC2\xA9\xE2\x82\xAC"},  // '€' is above U+00FF
      {"\xC3\x83\xC2\xA9 \xC3\x83", "\xC3\x83\xC2\xA9 \xC3\x83"},  // repair would end mid-char
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    const std::size_t length =
        repair_mojibake(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    // A text that stays keeps its bytes, even after a repair that was undone.
    EXPECT_EQ(text.substr(0, length), c.expected) << c.text;
    if (c.expected == c.text) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(DecodeTextCell, FourStrategies) {
  const TextDecoder utf8;
  const TextDecoder cp1252 = windows_1252();
  const TextDecoder cp1253 = encoding_for_label("windows-1253").value_or(TextDecoder());
  const TextDecoder sjis = encoding_for_label("shift_jis").value_or(TextDecoder());
  const std::string invalid_utf8_error = "decode error: invalid UTF-8 in fixed-width string cell";
  const std::string strict_error = "decode error: string decode failed under strict validation";
  struct Case {
    const char* what;
    StringStrategy strategy;
    TextDecoder encoding;
    bool skip_repair;
    std::string cell;
    // Borrowed when `text` is empty and `error` is empty.
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"strict utf8 valid", StringStrategy::StrictUtf8, utf8, false, "caf\xC3\xA9", "", ""},
      {"strict utf8 invalid", StringStrategy::StrictUtf8, utf8, false, "\xC3\x28", "",
       invalid_utf8_error},
      {"lossy utf8 valid, not repaired", StringStrategy::LossyUtf8, utf8, false, "\xC3\x83\xC2\xA9",
       "", ""},
      {"lossy utf8 invalid", StringStrategy::LossyUtf8, utf8, false, "\xC3\x28", "\xEF\xBF\xBD(",
       ""},
      {"cp1252 mojibake repaired", StringStrategy::StrictEncoding, cp1252, false, "\xC3\xA9",
       "\xC3\xA9", ""},
      {"cp1252 mojibake kept when skipped", StringStrategy::LossyEncoding, cp1252, true, "\xC3\xA9",
       "\xC3\x83\xC2\xA9", ""},
      {"cp1252 single byte", StringStrategy::StrictEncoding, cp1252, false,
       "N\xE9"
       "e",
       "N\xC3\xA9"
       "e",
       ""},
      {"cp1252 0x80", StringStrategy::LossyEncoding, cp1252, false, "\x80", "\xE2\x82\xAC", ""},
      {"cp1252 C3 then a byte that maps above U+00FF", StringStrategy::LossyEncoding, cp1252, false,
       "\xC3\x80", "\xC3\x83\xE2\x82\xAC", ""},
      {"strict through a decoder that replaced", StringStrategy::StrictEncoding, utf8, false,
       "\xFF", "", strict_error},
      {"strict windows-1253, unmapped byte", StringStrategy::StrictEncoding, cp1253, false, "a\xAA",
       "", strict_error},
      {"lossy windows-1253, unmapped byte", StringStrategy::LossyEncoding, cp1253, false, "a\xAA",
       "a\xEF\xBF\xBD", ""},
      {"shift_jis two-byte character", StringStrategy::StrictEncoding, sjis, false, "\x82\xA0",
       "\xE3\x81\x82", ""},
      {"shift_jis C3 is katakana, never repaired", StringStrategy::LossyEncoding, sjis, false,
       "\xC3", "\xEF\xBE\x83", ""},
      {"lossy through a decoder that replaced", StringStrategy::LossyEncoding, utf8, false, "a\xFF",
       "a\xEF\xBF\xBD", ""},
      {"utf8 decoder, valid bytes", StringStrategy::StrictEncoding, utf8, false, "\xC3\xA9", "",
       ""},
  };
  for (const Case& c : cases) {
    std::string out = "prefix";
    const TextOutcome got =
        decode_text_cell(c.strategy, c.encoding, c.skip_repair, bytes_of(c.cell), out);
    if (!c.error.empty()) {
      ASSERT_EQ(got, TextOutcome::Refused) << c.what;
      EXPECT_EQ(refused_text_error(c.strategy).display(), c.error) << c.what;
      EXPECT_EQ(out, "prefix") << c.what;
      continue;
    }
    if (c.text.empty()) {
      EXPECT_EQ(got, TextOutcome::Borrowed) << c.what;
      EXPECT_EQ(out, "prefix") << c.what;
    } else {
      EXPECT_EQ(got, TextOutcome::Appended) << c.what;
      EXPECT_EQ(out, "prefix" + c.text) << c.what;
    }
  }
}

TEST(DecodeMaskedText, DecodesSingleByteTextsLikeTheGeneralDecoder) {
  const TextDecoder cp1252 = windows_1252();
  const TextDecoder cp1253 = encoding_for_label("windows-1253").value_or(TextDecoder());
  struct Case {
    const char* what;
    TextDecoder encoding;
    bool strict;
    bool repair;
    std::string text;
  };
  const Case cases[] = {
      {"latin", cp1252, false, true,
       "N\xE9"
       "e caf\xE9"},
      {"mojibake repaired", cp1252, true, true, "\xC3\xA9t\xC3\xA9"},
      {"mojibake kept", cp1252, false, false, "\xC3\xA9"},
      {"C1 controls and 0x80", cp1252, false, true, "\x80\x81\x9F"},
      {"unmapped, lossy", cp1253, false, true, "a\xAA"},
      {"unmapped, strict", cp1253, true, true, "a\xAA"},
      {"runs of 20, 40 and 0 bytes", cp1252, false, true,
       std::string(20, 'a') + "\xE9" + std::string(40, 'b') + "\xE9"},
      {"runs of 31, 32 and 0 bytes", cp1252, false, true,
       std::string(31, 'a') + "\x80" + std::string(32, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The text inside a longer record, which the masked decoder may read past the text.
    std::string record = c.text + std::string(TextDecoder::kMaskedSlack, 'z');
    const auto* text = reinterpret_cast<const std::uint8_t*>(record.data());
    CellScan scan;
    scan.length = c.text.size();
    for (std::size_t k = 0; k < c.text.size(); ++k) {
      scan.high |= static_cast<std::uint64_t>(text[k] >> 7) << k;
    }
    std::string out(TextDecoder::masked_output_bound(scan.length), '\0');
    const MaskedText got =
        decode_masked_text(c.encoding, text, scan, out.data(), c.strict, c.repair);
    std::string general;
    const TextOutcome expected =
        decode_text_cell(c.strict ? StringStrategy::StrictEncoding : StringStrategy::LossyEncoding,
                         c.encoding, !c.repair, bytes_of(c.text), general);
    ASSERT_EQ(got.outcome, expected);
    if (expected == TextOutcome::Appended) {
      EXPECT_EQ(out.substr(0, got.length), general);
    }
  }
}

// The one-pass scan of a cell, at every width and reach, among neighbours of every kind: the
// text's length and its bytes of 0x80 and above; for UTF-8, no faults only when the cell is
// valid UTF-8 of one- and two-byte characters, and faults whenever it is not valid UTF-8.
TEST(ScanTextCell, FindsLengthHighBytesAndTwoByteUtf8) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "caf\xC3\xA9 na\xC3\xAFve",
      "\xC3\xA9",
      "\xC3",  // lead at the end
      "a\xA9"
      "b",                 // continuation without lead
      "\xC3\xA9\xA9",      // one continuation too many
      "\xC0\x80",          // overlong
      "\xC1\xBF",          // overlong
      "\xC2\x80\xDF\xBF",  // the first and last two-byte leads
      "\xE0\xA0\x80",      // the first three-byte lead
      "\xBF\xC0",          // continuation first, lead last
      "\xE2\x82\xAC 12",   // three bytes: valid, not two-byte
      "\xF0\x9F\x98\x80",  // four bytes
      "\xFF\xFE",
      "x \xC3\xA9  y",
      // Across the 16-byte pieces of wide cells, and faults late in them.
      "fifteen bytes..\xC3\xA9 then thirty-one bytes of text.\xC3\xA9 and the end\xC3\xA9",
      "fifteen bytes..\xC3\xA9 then thirty-one bytes of text.\xC3\xA9 and the end\xC3",
      "sixteen bytes...\xC3\xA9 then thirty-one bytes of text.\xC3\xA9 and the end\xC3",
      "fifteen bytes..\xC3\xA9 then thirty-one bytes of text.\xC3\xA9 and the \xE2\x82\xAC",
  };
  const std::uint8_t neighbours[] = {0x00, 0x20, 0x80, 0xC3, 0xFF};
  for (std::uint32_t width = 1; width <= kMaxScannedCell; ++width) {
    for (const CellReach reach :
         {CellReach::EndAligned, CellReach::StartAligned, CellReach::Bytes}) {
      for (const std::string& t : texts) {
        for (const std::uint8_t around : neighbours) {
          // 16 bytes of neighbours on each side; the text cut to the cell, padded with blanks.
          std::vector<std::uint8_t> record(16, around);
          for (std::uint32_t k = 0; k < width; ++k) {
            record.push_back(k < t.size() ? static_cast<std::uint8_t>(t[k]) : ' ');
          }
          record.insert(record.end(), 16, around);
          const std::uint8_t* cell = record.data() + 16;
          const std::span<const std::uint8_t> whole(cell, width);
          SCOPED_TRACE("width " + std::to_string(width) + " reach " +
                       std::to_string(static_cast<int>(reach)) + " text " + t + " around " +
                       std::to_string(around));
          const CellScan plain = scan_text_cell(cell, width, reach);
          const CellScan utf8 = scan_text_cell<true>(cell, width, reach);
          const std::size_t length = trim_trailing_pad(whole).size();
          std::uint64_t high = 0;
          for (std::uint32_t k = 0; k < width; ++k) high |= std::uint64_t{cell[k]} >> 7 << k;
          EXPECT_EQ(plain.length, length);
          EXPECT_EQ(plain.high, high);
          EXPECT_EQ(plain.utf8_faults, 0u);
          EXPECT_EQ(utf8.length, length);
          EXPECT_EQ(utf8.high, high);
          if (!is_valid_utf8(whole)) {
            EXPECT_NE(utf8.utf8_faults, 0u);
          }
          bool two_byte = is_valid_utf8(whole);
          for (std::uint8_t b : whole) two_byte = two_byte && b < 0xE0;
          // Cells read byte by byte, and cells of 16 bytes or more (scan_utf8_cell's), report any
          // byte of 0x80 or above as a fault.
          if (reach != CellReach::Bytes && width < 16) {
            EXPECT_EQ(utf8.utf8_faults == 0, two_byte);
          }
        }
      }
    }
  }
}

TEST(OwnedStringPool, IndexesTextsByTheirCellsAndReusesItsStorage) {
  OwnedStringPool pool;
  pool.buffer().append("one");
  EXPECT_EQ(pool.commit(4), 0u);
  pool.buffer().append("two");
  EXPECT_EQ(pool.commit(1), 1u);
  EXPECT_EQ(pool.commit(7), 2u);
  ASSERT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool[0], "one");
  EXPECT_EQ(pool[1], "two");
  EXPECT_EQ(pool[2], "");
  EXPECT_EQ(pool.cell(0), 4u);
  EXPECT_EQ(pool.cell(1), 1u);
  EXPECT_EQ(pool.cell(2), 7u);

  const char* storage = pool.buffer().data();
  pool.clear();
  EXPECT_TRUE(pool.empty());
  pool.buffer().append("six");
  EXPECT_EQ(pool.commit(0), 0u);
  EXPECT_EQ(pool.buffer().data(), storage);
}

}  // namespace
}  // namespace sas7bdat
