/*
 * Tests the text decoders: label lookup in the style of the Encoding Standard, and header encoding
 * names that resolve to a decoder with a UTF-8 fallback. They also cover what each kind of decoder
 * reports about itself, decoding of valid and broken input per encoding, the masked single-byte
 * kernels, and text references inside text blocks. Most decoding cases go through run_cases, which
 * decodes bytes with the decoder for a label and compares both the text and the replacement flag.
 * The fuzz test checks general properties of every decoder on random input.
 */
#include "encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "encoding_tables.h"
#include "utf8.h"

namespace sas7bdat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One input of one encoding and the text the Encoding Standard's decoder gives for it.
struct Case {
  // A label handed to encoding_for_label, not a canonical name.
  std::string_view label;
  Bytes bytes;
  std::string expected;
  // Whether the decoder must report that it substituted U+FFFD.
  bool replaced;
};

// An unknown label fails the test, then falls back to a default TextDecoder, which is UTF-8, so
// the remaining cases still run.
TextDecoder decoder_for(std::string_view label) {
  auto found = encoding_for_label(label);
  EXPECT_TRUE(found.has_value()) << label;
  return found.value_or(TextDecoder());
}

// Two hex digits and a space per byte; buf fits those 3 characters plus the terminating NUL.
std::string hex(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  return out;
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const TextDecoder decoder = decoder_for(c.label);
    // Starts the flag at the opposite of the expected value, so decode must write it in either
    // direction.
    bool replaced = !c.replaced;
    EXPECT_EQ(decoder.decode(c.bytes, &replaced), c.expected) << c.label << ": " << hex(c.bytes);
    EXPECT_EQ(replaced, c.replaced) << c.label << ": " << hex(c.bytes);
  }
}

// Surrounding ASCII white space is trimmed and case is ignored; aliases map to a canonical name.
// An empty name in the table means the lookup must fail.
TEST(EncodingLabels, LookupFollowsTheStandardsLabelRules) {
  struct LabelCase {
    std::string_view label;
    std::string_view name;  // empty: no encoding
  };
  const LabelCase cases[] = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {" \t\n\f\rutf-8 \r", "UTF-8"},
      {"utf-8\v", ""},        // vertical tab is not ASCII white space here
      {"\xC2\xA0utf-8", ""},  // nor is a no-break space
      {"utf_8", ""},          // the lookup itself does not map '_'
      {"utf-8x", ""},
      {"", ""},
      {"latin1", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"iso-8859-11", "windows-874"},
      {"tis-620", "windows-874"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
      {"cp866", "IBM866"},
      {"koi8-ru", "KOI8-U"},
      {"macintosh", "macintosh"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"gb2312", "GBK"},
      {"GB18030", "gb18030"},
      {"big5-hkscs", "Big5"},
      {"x-euc-jp", "EUC-JP"},
      {"csiso2022jp", "ISO-2022-JP"},
      {"windows-31j", "Shift_JIS"},
      {"windows-949", "EUC-KR"},
      {"iso-2022-kr", "replacement"},
      {"iso-2022-cn-ext", "replacement"},
      {"utf-16", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"x-user-defined", "x-user-defined"},
  };
  for (const LabelCase& c : cases) {
    const auto found = encoding_for_label(c.label);
    if (c.name.empty()) {
      EXPECT_FALSE(found.has_value()) << c.label;
    } else {
      ASSERT_TRUE(found.has_value()) << c.label;
      EXPECT_EQ(found->name(), c.name) << c.label;
    }
  }
}

// resolve_encoding always returns a decoder. Missing, blank, unknown and unsupported names all
// give UTF-8, and names that lookup knows give the same decoder as the label lookup.
TEST(EncodingLabels, HeaderEncodingNamesResolve) {
  struct NameCase {
    std::optional<std::string_view> name;
    std::string_view encoding;
  };
  // Every name of the header's character set table, plus the forms the fallbacks handle.
  const NameCase cases[] = {
      {std::nullopt, "UTF-8"},
      {"", "UTF-8"},
      {" \t ", "UTF-8"},
      {"\xE3\x80\x80", "UTF-8"},  // ideographic space only
      {"UTF-8", "UTF-8"},
      {" utf-8 ", "UTF-8"},
      {"Utf_8", "UTF-8"},
      {"\xE2\x80\x83UTF-8\xC2\x85", "UTF-8"},  // Unicode white space is trimmed
      {"WINDOWS-1252", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"ISO-8859-2", "ISO-8859-2"},
      {"ISO-8859-3", "ISO-8859-3"},
      {"ISO-8859-4", "ISO-8859-4"},
      {"ISO-8859-5", "ISO-8859-5"},
      {"ISO-8859-6", "ISO-8859-6"},
      {"ISO-8859-7", "ISO-8859-7"},
      {"ISO-8859-8", "ISO-8859-8"},
      {"ISO-8859-9", "windows-1254"},
      {"ISO-8859-11", "windows-874"},
      {"ISO-8859-13", "ISO-8859-13"},
      {"ISO-8859-14", "ISO-8859-14"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"CP437", "UTF-8"},
      {"CP850", "UTF-8"},
      {"CP852", "UTF-8"},
      {"CP857", "UTF-8"},
      {"CP858", "UTF-8"},
      {"CP862", "UTF-8"},
      {"CP864", "UTF-8"},
      {"CP865", "UTF-8"},
      {"CP866", "IBM866"},
      {"CP869", "UTF-8"},
      {"CP874", "windows-874"},
      {"CP921", "UTF-8"},
      {"CP922", "UTF-8"},
      {"CP1129", "UTF-8"},
      {"CP720", "UTF-8"},
      {"CP737", "UTF-8"},
      {"CP775", "UTF-8"},
      {"CP860", "UTF-8"},
      {"CP863", "UTF-8"},
      {"WINDOWS-1250", "windows-1250"},
      {"WINDOWS-1251", "windows-1251"},
      {"WINDOWS-1253", "windows-1253"},
      {"WINDOWS-1254", "windows-1254"},
      {"WINDOWS-1255", "windows-1255"},
      {"WINDOWS-1256", "windows-1256"},
      {"WINDOWS-1257", "windows-1257"},
      {"WINDOWS-1258", "windows-1258"},
      {"MACROMAN", "macintosh"},
      {"MacRoman", "macintosh"},
      {"MACARABIC", "UTF-8"},
      {"MACHEBREW", "UTF-8"},
      {"MACGREEK", "UTF-8"},
      {"MACTHAI", "UTF-8"},
      {"MACTURKISH", "UTF-8"},
      {"MACUKRAINE", "x-mac-cyrillic"},
      {"MACICELAND", "UTF-8"},
      {"MACCROATIAN", "UTF-8"},
      {"MACCYRILLIC", "x-mac-cyrillic"},
      {"MACROMANIA", "UTF-8"},
      {"MAC_ROMAN", "UTF-8"},  // the alias table is matched without the '_' replacement
      {"CP950", "Big5"},
      {"EUC-TW", "UTF-8"},
      {"BIG-5", "Big5"},
      {"GB18030", "gb18030"},
      {"WINDOWS-936", "GBK"},
      {"CP1381", "UTF-8"},
      {"EUC-JP", "EUC-JP"},
      {"CP949", "EUC-KR"},
      {"CP942", "UTF-8"},
      {"CP932", "Shift_JIS"},
      {"EUC-KR", "EUC-KR"},
      {"ISO-2022-JP", "ISO-2022-JP"},
      {"ISO-2022-KR", "replacement"},
      {"ISO-2022-CN", "replacement"},
      {"ISO-2022-CN-EXT", "replacement"},
      {"SHIFT_JIS", "Shift_JIS"},
      {"SHIFT_JISX0213", "UTF-8"},
      {"no such encoding", "UTF-8"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(resolve_encoding(c.name).name(), c.encoding) << c.name.value_or("(none)");
  }
  // A resolved header name and a looked-up label yield equal decoders.
  EXPECT_EQ(resolve_encoding("WINDOWS-1252"), *encoding_for_label("windows-1252"));
  EXPECT_TRUE(TextDecoder().is_utf8());
  // A stored std::optional<std::string> is accepted as well as an optional string_view.
  const std::optional<std::string> stored = "EUC-KR";
  EXPECT_EQ(resolve_encoding(stored).name(), "EUC-KR");
}

TEST(EncodingDecoders, DescribeThemselves) {
  struct KindCase {
    std::string_view label;
    bool utf8, single_byte, ascii_compatible;
  };
  const KindCase cases[] = {
      {"utf-8", true, false, true},          {"windows-1252", false, true, true},
      {"x-user-defined", false, true, true}, {"gb18030", false, false, true},
      {"shift_jis", false, false, true},     {"iso-2022-jp", false, false, false},
      {"utf-16le", false, false, false},     {"iso-2022-kr", false, false, false},
  };
  for (const KindCase& c : cases) {
    const TextDecoder d = decoder_for(c.label);
    EXPECT_EQ(d.is_utf8(), c.utf8) << c.label;
    EXPECT_EQ(d.is_single_byte(), c.single_byte) << c.label;
    EXPECT_EQ(d.is_ascii_compatible(), c.ascii_compatible) << c.label;
    // A single-byte table exists exactly for the single-byte decoders.
    EXPECT_EQ(d.single_byte_table() != nullptr, c.single_byte) << c.label;
  }

  const TextDecoder latin = decoder_for("windows-1252");
  const TextDecoder utf8;
  const Bytes ascii = {'a', 'b', 'c'};
  const Bytes accented = {'N', 0xC3, 0xA9};
  // Passthrough means the bytes are already the output text: for windows-1252 only pure ASCII, for
  // UTF-8 any valid UTF-8.
  EXPECT_TRUE(latin.is_passthrough(ascii));
  EXPECT_FALSE(latin.is_passthrough(accented));
  EXPECT_TRUE(utf8.is_passthrough(accented));
  EXPECT_FALSE(utf8.is_passthrough(Bytes{'N', 0xE9, 'e'}));
  // UTF-16 never passes ASCII through, but EUC-KR, being ASCII-compatible, does.
  EXPECT_FALSE(decoder_for("utf-16le").is_passthrough(ascii));
  EXPECT_TRUE(decoder_for("euc-kr").is_passthrough(ascii));
}

// Invalid input is replaced per maximal subpart. A lead such as C0 that can never start a sequence
// gives one U+FFFD per byte, while a valid prefix cut short, such as F0 9F 98, gives one.
TEST(EncodingDecoders, Utf8) {
  run_cases({
      {"utf-8", {}, "", false},
      {"utf-8", {'a', 0x7F}, "a\x7F", false},
      {"utf-8", {0xEF, 0xBB, 0xBF, 'A'}, "\uFEFFA", false},  // no byte-order mark handling
      {"utf-8", {0xC2, 0x80, 0xDF, 0xBF}, "\u0080\u07FF", false},
      {"utf-8", {0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}, "\u0800\uFFFF", false},
      {"utf-8", {0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}, "\U00010000\U0010FFFF", false},
      {"utf-8", {0x80}, "\uFFFD", true},
      {"utf-8", {0xC0, 0x80}, "\uFFFD\uFFFD", true},
      {"utf-8", {0xC1, 0xBF}, "\uFFFD\uFFFD", true},
      {"utf-8", {0xE0, 0x9F, 0xBF}, "\uFFFD\uFFFD\uFFFD", true},
      {"utf-8", {0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD", true},  // surrogate
      {"utf-8", {0xF0, 0x8F, 0xBF, 0xBF}, "\uFFFD\uFFFD\uFFFD\uFFFD", true},
      {"utf-8", {0xF4, 0x90, 0x80, 0x80}, "\uFFFD\uFFFD\uFFFD\uFFFD", true},
      {"utf-8", {0xF5, 'a'}, "\uFFFDa", true},
      {"utf-8", {0xF0, 0x9F, 0x98}, "\uFFFD", true},  // truncated: one maximal subpart
      {"utf-8", {0xE2, 0x82, 'A'}, "\uFFFDA", true},
      {"utf-8", {0xC2}, "\uFFFD", true},
      {"utf-8", {'N', 0xE9, 'e'}, "N\uFFFDe", true},
  });
}

// Boundary bytes of several single-byte encodings, including bytes that some tables leave unmapped
// and that must set the flag.
TEST(EncodingDecoders, SingleByteEdges) {
  run_cases({
      {"windows-1252", {0x00, 0x7F}, std::string("\0\x7F", 2), false},
      {"windows-1252", {0x80, 0x81, 0x9F, 0xFF}, "\u20AC\u0081\u0178\u00FF", false},
      {"windows-1252", {'N', 0xE9, 'e'}, "N\u00E9e", false},
      {"iso-8859-2", {0xA1, 0xFF}, "\u0104\u02D9", false},
      {"iso-8859-3", {0xA4, 0xA5, 0xFF}, "\u00A4\uFFFD\u02D9", true},
      {"iso-8859-6", {0xA1, 0xAC}, "\uFFFD\u060C", true},
      {"iso-8859-7", {0xA4, 0xAE, 0xFF}, "\u20AC\uFFFD\uFFFD", true},
      {"iso-8859-8", {0xA1, 0xE0, 0xFA}, "\uFFFD\u05D0\u05EA", true},
      {"iso-8859-8-i", {0xE0}, "\u05D0", false},
      {"iso-8859-15", {0xA4}, "\u20AC", false},
      {"windows-874", {0x80, 0xA1, 0xDB, 0xFB}, "\u20AC\u0E01\uFFFD\u0E5B", true},
      {"windows-1251", {0xC0, 0xFF}, "\u0410\u044F", false},
      {"windows-1253", {0xAA}, "\uFFFD", true},
      {"windows-1255", {0xD9, 0xFF}, "\uFFFD\uFFFD", true},
      {"ibm866", {0x80, 0xFF}, "\u0410\u00A0", false},
      {"koi8-r", {0xC1, 0xE1}, "\u0430\u0410", false},
      {"macintosh", {0x80, 0xDB, 0xF0}, "\u00C4\u20AC\uF8FF", false},
      {"x-mac-cyrillic", {0x80, 0xFF}, "\u0410\u20AC", false},
      {"x-user-defined", {'a', 0x80, 0xFF}, "a\uF780\uF7FF", false},
  });
}

// The UTF-8 forms the decoder writes agree with the code point table for every byte of every
// single-byte encoding, and an ASCII run is copied unchanged wherever it ends.
TEST(EncodingDecoders, SingleByteTablesAgreeWithTheirDecoding) {
  // All single-byte encodings; the test asserts each is single-byte before using its table.
  const char* labels[] = {
      "ibm866",       "iso-8859-2",   "iso-8859-3",     "iso-8859-4",    "iso-8859-5",
      "iso-8859-6",   "iso-8859-7",   "iso-8859-8",     "iso-8859-8-i",  "iso-8859-10",
      "iso-8859-13",  "iso-8859-14",  "iso-8859-15",    "iso-8859-16",   "koi8-r",
      "koi8-u",       "macintosh",    "windows-874",    "windows-1250",  "windows-1251",
      "windows-1252", "windows-1253", "windows-1254",   "windows-1255",  "windows-1256",
      "windows-1257", "windows-1258", "x-mac-cyrillic", "x-user-defined"};
  // All 256 byte values in order, decoded in one call.
  Bytes all(256);
  for (int b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
  for (const char* label : labels) {
    const TextDecoder d = decoder_for(label);
    ASSERT_TRUE(d.is_single_byte()) << label;
    const std::uint32_t* table = d.single_byte_table();
    std::string expected;
    bool unmapped = false;
    for (int b = 0; b < 256; ++b) {
      if (b < 0x80) {
        // The lower half of each table must map each byte to itself.
        EXPECT_EQ(table[b], static_cast<std::uint32_t>(b)) << label;
      }
      append_code_point(table[b], expected);
      unmapped |= table[b] == 0xFFFD;
    }
    // Replacement is expected exactly when some table entry is U+FFFD.
    bool replaced = !unmapped;
    EXPECT_EQ(d.decode(all, &replaced), expected) << label;
    EXPECT_EQ(replaced, unmapped) << label;
  }

  const TextDecoder latin = decoder_for("windows-1252");
  // Moves one 0xE9 through each of 20 positions in a run of 'x', so the accented byte ends an
  // ASCII run at every offset.
  for (std::size_t at = 0; at < 20; ++at) {
    Bytes bytes(20, 'x');
    bytes[at] = 0xE9;
    std::string expected(20, 'x');
    expected.replace(at, 1, "\u00E9");
    EXPECT_EQ(latin.decode(bytes), expected) << at;
  }
}

// Both kernels of the masked decoder give decode_append's text, replacement and lead-byte report
// for texts of every shape around their 16-byte pieces. Each text lies at the very end of its
// record, followed only by the slack the kernels may read (filled with bytes >= 0x80 and 0xC3,
// which must not be decoded), and the output has exactly the room the bound promises.
// The table of UTF-8 forms behind a single-byte decoder.
const std::uint32_t* utf8_table_of(const TextDecoder& d) {
  // Linear search of the encoding table by the decoder's name; nullptr when no entry has that
  // name.
  for (std::size_t e = 0; e < detail::kEncodingCount; ++e) {
    if (d.name() == detail::kEncodings[e].name) return detail::kEncodings[e].utf8;
  }
  return nullptr;
}

// Each case is decoded by decode_append as the reference, then by each kernel from a record padded
// with slack.
TEST(EncodingDecoders, MaskedKernelsDecodeLikeTheGeneralDecoder) {
  const TextDecoder cp1252 = decoder_for("windows-1252");
  const TextDecoder cp1253 = decoder_for("windows-1253");
  struct MaskedCase {
    std::string what;
    TextDecoder encoding;
    Bytes bytes;
  };
  std::vector<MaskedCase> cases;
  auto add = [&](std::string what, const TextDecoder& encoding, Bytes bytes) {
    cases.push_back({std::move(what), encoding, std::move(bytes)});
  };
  // For example, k = 0 gives 0xA0, k = 1 gives 0xA0 + 37 = 0xC5 and k = 2 gives 'c'.
  auto mixed = [](std::size_t n) {  // ASCII and 0xA0..0xFF, a high byte every 3rd or 5th
    Bytes b(n);
    for (std::size_t k = 0; k < n; ++k) {
      b[k] =
          static_cast<std::uint8_t>(k % 3 == 1 || k % 5 == 0 ? 0xA0 + (k * 37) % 96 : 'a' + k % 26);
    }
    return b;
  };
  Bytes upper;
  // The 96 bytes 0xA0..0xFF, split into the first 64 and the last 32.
  for (int b = 0xA0; b <= 0xFF; ++b) upper.push_back(static_cast<std::uint8_t>(b));
  add("0xA0..0xDF", cp1252, Bytes(upper.begin(), upper.begin() + 64));
  add("0xE0..0xFF", cp1252, Bytes(upper.begin() + 64, upper.end()));
  add("C1 controls and the undefined bytes", cp1252,
      {0x80, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0x9F, 'a', 0xE9});
  add("lead bytes", cp1252, {'x', 0xC3, 0xA9, 0xC2, 0xA0, 'y'});
  add("lead bytes in later pieces", cp1252, [&] {
    Bytes b = mixed(48);
    b[20] = 0xC3;
    b[41] = 0xC2;
    return b;
  }());
  add("64 bytes of 0xFF", cp1252, Bytes(64, 0xFF));
  add("64 bytes of 0x80", cp1252, Bytes(64, 0x80));
  add("unmapped, after a Latin-1 piece", cp1253, [&] {
    Bytes b = mixed(20);
    b.push_back(0xAA);
    return b;
  }());
  // Lengths around the 8- and 16-byte boundaries, up to 64, the most a 64-bit high-byte mask can
  // describe.
  for (std::size_t n :
       {0, 1, 5, 6, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 47, 48, 49, 63, 64}) {
    add("ASCII of " + std::to_string(n), cp1252, Bytes(n, 'q'));
    add("mixed of " + std::to_string(n), cp1252, mixed(n));
    Bytes high = mixed(n);
    for (auto& b : high) b |= 0x80;
    add("all high of " + std::to_string(n), cp1252, high);
  }
  // A byte 0x80..0x9F at every place of each piece, after Latin-1 pieces and before them.
  for (std::size_t at = 0; at < 48; ++at) {
    Bytes b = mixed(48);
    b[at] = static_cast<std::uint8_t>(0x80 + at % 32);
    add("byte " + std::to_string(0x80 + at % 32) + " at " + std::to_string(at), cp1252, b);
  }
  const bool vector = detail::latin1_kernel_available();
  for (const MaskedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t n = c.bytes.size();
    std::string expected;
    bool lead = false;
    // The general decoder's text, replacement flag and lead-byte report are what each kernel must
    // reproduce.
    const bool replaced = c.encoding.decode_append(c.bytes, expected, lead);
    Bytes record(n + TextDecoder::kMaskedSlack);
    std::copy(c.bytes.begin(), c.bytes.end(), record.begin());
    // Slack alternates 0xC3 and 0x85. Both are high bytes that would add output, and 0xC3 would
    // also set the lead report, if a kernel decoded past n.
    for (std::size_t k = n; k < record.size(); ++k) record[k] = k % 2 == 0 ? 0xC3 : 0x85;
    std::uint64_t high = 0;
    // Bit k is set when byte k is 0x80 or higher; the shift stays below 64 because n is at most
    // 64.
    for (std::size_t k = 0; k < n; ++k) high |= static_cast<std::uint64_t>(c.bytes[k] >> 7) << k;
    using Kernel = TextDecoder::MaskedDecode (*)(const TextDecoder&, const std::uint8_t*,
                                                 std::size_t, std::uint64_t, char*);
    // Dispatch picks a kernel by decoder, portable always runs, and the vector latin1 kernel runs
    // only where available and only for windows-1252.
    std::vector<std::pair<const char*, Kernel>> kernels = {
        {"dispatch", [](const TextDecoder& d, const std::uint8_t* p, std::size_t m, std::uint64_t h,
                        char* o) { return d.decode_single_byte_masked(p, m, h, o); }},
        {"portable",
         [](const TextDecoder& d, const std::uint8_t* p, std::size_t m, std::uint64_t h, char* o) {
           return detail::decode_masked_portable(utf8_table_of(d), p, m, h, o);
         }}};
    if (vector && c.encoding == cp1252) {
      kernels.push_back({"latin1", [](const TextDecoder& d, const std::uint8_t* p, std::size_t m,
                                      std::uint64_t h, char* o) {
                           return detail::decode_masked_latin1(utf8_table_of(d), p, m, h, o);
                         }});
    }
    for (const auto& [name, kernel] : kernels) {
      SCOPED_TRACE(name);
      // The output has exactly the room the bound gives, so writing past it would show as an
      // out-of-range error under checking tools.
      std::vector<char> out(TextDecoder::masked_output_bound(n));
      const TextDecoder::MaskedDecode got = kernel(c.encoding, record.data(), n, high, out.data());
      // got.end marks the end of what the kernel wrote.
      EXPECT_EQ(std::string(out.data(), got.end), expected);
      EXPECT_EQ(got.replaced, replaced);
      EXPECT_EQ(got.latin1_lead, lead);
    }
  }
}

// decode_append appends after what is already in out and returns whether it replaced anything.
TEST(EncodingDecoders, DecodeAppendKeepsWhatIsThere) {
  std::string out = "pre:";
  const Bytes bytes = {'N', 0xE9};
  EXPECT_FALSE(decoder_for("windows-1252").decode_append(bytes, out));
  // UTF-8 cannot decode the lone 0xE9, so it appends U+FFFD and returns true.
  EXPECT_TRUE(TextDecoder().decode_append(bytes, out));
  EXPECT_FALSE(decoder_for("euc-kr").decode_append(Bytes{'o', 'k'}, out));
  EXPECT_EQ(out, "pre:N\u00E9N\uFFFDok");
}

TEST(EncodingDecoders, DecodeAppendTellsOfLatin1LeadBytes) {
  // 0xC2 or 0xC3 in a whole word or in the tail, near bytes one bit away, in single-byte and
  // other encodings; the text is the same as decode_append without the report gives.
  struct LeadCase {
    std::string_view label;
    Bytes bytes;
    bool lead;
  };
  const Bytes word_c3 = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xC3, 'x'};
  const Bytes tail_c2 = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xC2};
  // Bytes one bit away from 0xC2 or 0xC3, which must not raise the report.
  const Bytes near = {0xC0, 0xC1, 0xC4, 0xC5, 0x42, 0x43, 0xE2, 0xE3, 0x82, 0x83, 0xD2};
  // Long texts, whose words of ASCII are copied whole.
  Bytes long_plain(70, 'w');
  long_plain[33] = 0xE9;
  Bytes long_c3 = long_plain;
  long_c3[45] = 0xC3;
  Bytes long_tail_c2 = long_plain;
  long_tail_c2.back() = 0xC2;
  const std::vector<LeadCase> cases = {
      {"windows-1252", {}, false},
      {"windows-1252", {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'}, false},
      {"windows-1252", {0xE9}, false},
      {"windows-1252", near, false},
      {"windows-1252", word_c3, true},
      {"windows-1252", tail_c2, true},
      {"windows-1252", {0xC3, 0xA9}, true},
      {"windows-1252", long_plain, false},
      {"windows-1252", long_c3, true},
      {"windows-1252", long_tail_c2, true},
      {"iso-8859-2", {'z', 0xC3}, true},
      {"x-user-defined", tail_c2, true},
      {"utf-8", {0xC3, 0xA9}, false},
      {"euc-kr", tail_c2, false},
  };
  for (const LeadCase& c : cases) {
    const TextDecoder d = decoder_for(c.label);
    std::string with_report = "pre";
    std::string plain = "pre";
    // Starts the report at the opposite value, so it must be written either way. Return values and
    // texts must match the plain call.
    bool lead = !c.lead;
    EXPECT_EQ(d.decode_append(c.bytes, with_report, lead), d.decode_append(c.bytes, plain));
    EXPECT_EQ(lead, c.lead) << c.label << ": " << hex(c.bytes);
    EXPECT_EQ(with_report, plain) << c.label << ": " << hex(c.bytes);
  }
}

// In the last cases a four-byte sequence fails at its third byte. The ASCII second byte '0' is
// then read again, and 0x81 'A' is decoded as a two-byte pair.
TEST(EncodingDecoders, Gb18030AndGbk) {
  run_cases({
      {"gb18030", {'a', 0x80}, "a\u20AC", false},
      {"gbk", {0x80}, "\u20AC", false},
      {"gb18030", {0x81, 0x40, 0xA1, 0xA1}, "\u4E02\u3000", false},
      {"gbk", {0xA8, 0xBC, 0xFE, 0x51}, "\u1E3F\uE816", false},
      {"gb18030", {0x81, 0x30, 0x81, 0x30}, "\u0080", false},
      {"gb18030", {0x81, 0x35, 0xF4, 0x37}, "\uE7C7", false},
      {"gb18030", {0x84, 0x31, 0xA4, 0x39}, "\uFFFF", false},
      {"gb18030", {0x90, 0x30, 0x81, 0x30}, "\U00010000", false},
      {"gb18030", {0xE3, 0x32, 0x9A, 0x35}, "\U0010FFFF", false},
      {"gb18030", {0x84, 0x31, 0xA5, 0x30}, "\uFFFD", true},  // past the BMP ranges
      {"gb18030", {0xE3, 0x32, 0x9A, 0x36}, "\uFFFD", true},  // past U+10FFFF
      {"gb18030", {0xFF}, "\uFFFD", true},
      {"gb18030", {0x81}, "\uFFFD", true},
      {"gb18030", {0x81, 0x30}, "\uFFFD", true},
      {"gb18030", {0x81, 0x30, 0x81}, "\uFFFD", true},
      {"gb18030", {0x81, 0x7F}, "\uFFFD\x7F", true},
      {"gb18030", {0x81, 0xFF, 'a'}, "\uFFFDa", true},
      {"gb18030", {0x81, 0x30, 'A'}, "\uFFFD0A", true},
      {"gb18030", {0x81, 0x30, 0x81, 'A'}, "\uFFFD0\u4E04", true},
  });
}

TEST(EncodingDecoders, Big5) {
  run_cases({
      {"big5", {'a', 0xA4, 0x40, 0xA1, 0x40}, "a\u4E00\u3000", false},
      {"big5", {0xA3, 0xE1}, "\u20AC", false},
      {"big5", {0x87, 0x40, 0x87, 0x45}, "\u43F0\U00027267", false},
      {"big5", {0xFE, 0xFE}, "\u79D4", false},
      {"big5", {0x88, 0x62, 0x88, 0x64}, "\u00CA\u0304\u00CA\u030C", false},
      {"big5", {0x88, 0xA3, 0x88, 0xA5}, "\u00EA\u0304\u00EA\u030C", false},
      {"big5", {0x80}, "\uFFFD", true},
      {"big5", {0xFF}, "\uFFFD", true},
      {"big5", {0xA4}, "\uFFFD", true},
      {"big5", {0x81, 0x40}, "\uFFFD@", true},  // no entry: the ASCII trail is read again
      {"big5", {0xA4, 0x30}, "\uFFFD0", true},
      {"big5", {0xA4, 0x7F}, "\uFFFD\x7F", true},
      {"big5", {0xA4, 0xA0, 'z'}, "\uFFFDz", true},
  });
}

TEST(EncodingDecoders, EucJp) {
  run_cases({
      {"euc-jp", {'a', 0xA4, 0xA2, 0xA1, 0xA1}, "a\u3042\u3000", false},
      {"euc-jp", {0x8E, 0xA1, 0x8E, 0xDF}, "\uFF61\uFF9F", false},
      {"euc-jp", {0x8F, 0xB0, 0xA1, 0x8F, 0xA2, 0xAF}, "\u4E02\u02D8", false},
      {"euc-jp", {0x80}, "\uFFFD", true},
      {"euc-jp", {0xFF}, "\uFFFD", true},
      {"euc-jp", {0xA4}, "\uFFFD", true},
      {"euc-jp", {0xA4, 'A'}, "\uFFFDA", true},
      {"euc-jp", {0x8E, 0xE0}, "\uFFFD", true},
      {"euc-jp", {0x8E, 'A'}, "\uFFFDA", true},
      {"euc-jp", {0x8F, 0xA1}, "\uFFFD", true},
      {"euc-jp", {0x8F, 0xA1, 'A'}, "\uFFFDA", true},
      {"euc-jp", {0x8F, 0x8F, 'A'}, "\uFFFDA", true},
      {"euc-jp", {0x8F, 0xA1, 0xA1}, "\uFFFD", true},  // no JIS X 0212 entry
  });
}

TEST(EncodingDecoders, ShiftJis) {
  run_cases({
      {"shift_jis", {0x5C, 0x7E, 0x80}, "\\~\u0080", false},
      {"shift_jis", {0x82, 0xA0, 0x81, 0x40}, "\u3042\u3000", false},
      {"shift_jis", {0xA1, 0xDF}, "\uFF61\uFF9F", false},
      {"shift_jis", {0xF0, 0x40, 0xF9, 0xFC}, "\uE000\uE757", false},
      {"shift_jis", {0xA0}, "\uFFFD", true},
      {"shift_jis", {0xFD, 0xFE, 0xFF}, "\uFFFD\uFFFD\uFFFD", true},
      {"shift_jis", {0x82}, "\uFFFD", true},
      {"shift_jis", {0x82, ' '}, "\uFFFD ", true},
      {"shift_jis", {0x82, 0x7F}, "\uFFFD\x7F", true},
      {"shift_jis", {0x82, 0xFD, 'a'}, "\uFFFDa", true},
      {"shift_jis", {0x85, 0x40}, "\uFFFD@", true},  // no entry: the ASCII trail is read again
  });
}

TEST(EncodingDecoders, EucKr) {
  run_cases({
      {"euc-kr", {'a', 0xB0, 0xA1, 0xA1, 0xA1}, "a\uAC00\u3000", false},
      {"euc-kr", {0x81, 0x41}, "\uAC02", false},
      {"euc-kr", {0x80}, "\uFFFD", true},
      {"euc-kr", {0xFF}, "\uFFFD", true},
      {"euc-kr", {0xB0}, "\uFFFD", true},
      {"euc-kr", {0xB0, '@'}, "\uFFFD@", true},
      {"euc-kr", {0xC9, 0xA1}, "\uFFFD", true},  // user-defined area: no entry
      {"euc-kr", {0xB0, 0xFF, 'a'}, "\uFFFDa", true},
  });

  // A character at every position around the word-wise copy of ASCII runs.
  const TextDecoder euc_kr = decoder_for("euc-kr");
  // Places the two-byte pair at each start from 0 to 18 in 20 'x' bytes; the text is 18 'x' with
  // the syllable inserted at that place.
  for (std::size_t at = 0; at + 2 <= 20; ++at) {
    Bytes bytes(20, 'x');
    bytes[at] = 0xB0;
    bytes[at + 1] = 0xA1;
    std::string expected(18, 'x');
    expected.insert(at, "\uAC00");
    EXPECT_EQ(euc_kr.decode(bytes), expected) << at;
  }
}

TEST(EncodingDecoders, Iso2022Jp) {
  // The escape byte that starts each designation sequence in the cases.
  constexpr std::uint8_t E = 0x1B;
  run_cases({
      {"iso-2022-jp", {'a', 'b'}, "ab", false},
      {"iso-2022-jp", {E, '$', 'B', 0x24, 0x22, E, '(', 'B', 'a'}, "\u3042a", false},
      {"iso-2022-jp", {E, '$', '@', 0x30, 0x21}, "\u4E9C", false},
      {"iso-2022-jp", {E, '(', 'J', 0x5C, 0x7E, 'a'}, "\u00A5\u203Ea", false},
      {"iso-2022-jp", {E, '(', 'I', 0x21, 0x5F}, "\uFF61\uFF9F", false},
      {"iso-2022-jp", {E, '(', 'B', E, '(', 'B', 'a'}, "\uFFFDa", true},  // nothing between
      {"iso-2022-jp", {0x0E, 0x0F, 0x80}, "\uFFFD\uFFFD\uFFFD", true},
      {"iso-2022-jp", {'a', E}, "a\uFFFD", true},
      {"iso-2022-jp", {E, '$'}, "\uFFFD$", true},
      {"iso-2022-jp", {E, '$', 'Z'}, "\uFFFD$Z", true},
      {"iso-2022-jp", {E, 'x'}, "\uFFFDx", true},
      {"iso-2022-jp", {E, '$', 'B', 0x24}, "\uFFFD", true},
      {"iso-2022-jp", {E, '$', 'B', 0x24, E, '(', 'B', 'a'}, "\uFFFDa", true},
      {"iso-2022-jp", {E, '$', 'B', 0x24, 0x7F}, "\uFFFD", true},
      {"iso-2022-jp", {E, '$', 'B', 0x22, 0x2F}, "\uFFFD", true},  // no entry
      {"iso-2022-jp", {E, '(', 'I', 0x60}, "\uFFFD", true},
  });
}

TEST(EncodingDecoders, Utf16AndReplacement) {
  run_cases({
      {"utf-16be", {0x00, 'A', 0x30, 0x42}, "A\u3042", false},
      {"utf-16be", {0xFE, 0xFF, 0x00, 'A'}, "\uFEFFA", false},
      {"utf-16be", {0xD8, 0x3D, 0xDE, 0x00}, "\U0001F600", false},
      {"utf-16be", {0xDC, 0x00, 0x00, 'A'}, "\uFFFDA", true},
      {"utf-16be", {0xD8, 0x3D, 0x00, 'A'}, "\uFFFDA", true},
      {"utf-16be", {0xD8, 0x3D, 0xD8, 0x3D, 0xDE, 0x00}, "\uFFFD\U0001F600", true},
      {"utf-16be", {0x00}, "\uFFFD", true},
      {"utf-16be", {0xD8, 0x3D}, "\uFFFD", true},
      {"utf-16be", {0xD8, 0x3D, 0xDE}, "\uFFFD", true},
      {"utf-16le", {'A', 0x00, 0x42, 0x30}, "A\u3042", false},
      {"utf-16le", {0xFF, 0xFE, 'A', 0x00}, "\uFEFFA", false},
      {"utf-16le", {0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600", false},
      {"utf-16le", {0x00, 0xDC, 'A'}, "\uFFFD\uFFFD", true},
      {"iso-2022-kr", {}, "", false},
      {"iso-2022-kr", {'a', 'b', 'c'}, "\uFFFD", true},
  });
}

// Arbitrary bytes through every encoding: valid UTF-8 out, never more than three bytes per input
// byte, and a reported replacement always visible. Inputs mix ASCII, lead and trail bytes and
// escapes.
TEST(EncodingDecoders, ArbitraryInputGivesValidText) {
  const char* labels[] = {"utf-8",   "windows-1252", "x-user-defined", "iso-8859-8",  "gbk",
                          "gb18030", "big5",         "euc-jp",         "iso-2022-jp", "shift_jis",
                          "euc-kr",  "iso-2022-kr",  "utf-16be",       "utf-16le"};
  const std::uint8_t interesting[] = {0x00, 0x1B, 0x24, 0x28, 0x30, 0x39, 0x40, 0x42, 0x7E, 0x7F,
                                      0x80, 0x81, 0x8E, 0x8F, 0xA1, 0xD8, 0xDC, 0xFE, 0xFF, 'a'};
  // Fixed-seed xorshift64 (shifts 13, 7, 17), so every run decodes the same inputs.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const char* label : labels) {
    const TextDecoder d = decoder_for(label);
    for (int round = 0; round < 3000; ++round) {
      // Input lengths from 0 to 23 bytes.
      Bytes bytes(next() % 24);
      for (auto& b : bytes) {
        const std::uint64_t r = next();
        // The low bit chooses between a byte from the interesting list and a random byte taken
        // from bits 8..15.
        b = (r & 1) ? interesting[(r >> 1) % std::size(interesting)]
                    : static_cast<std::uint8_t>(r >> 8);
      }
      bool replaced = false;
      const std::string text = d.decode(bytes, &replaced);
      ASSERT_TRUE(is_valid_utf8(as_bytes(text))) << label << ": " << hex(bytes);
      // At most three output bytes per input byte.
      ASSERT_LE(text.size(), 3 * bytes.size()) << label << ": " << hex(bytes);
      // Only a single-byte table can never hold U+FFFD as a real character.
      const bool has_replacement = text.find("\uFFFD") != std::string::npos;
      // A multibyte decoder can decode a genuine U+FFFD from its input without replacing, so
      // without a report only single-byte decoders are checked for its absence.
      if (replaced || d.is_single_byte()) {
        ASSERT_EQ(has_replacement, replaced) << label << ": " << hex(bytes);
      }
    }
  }
}

TEST(TextRefs, ResolveInsideTheirBlockOnly) {
  TextBlocks blocks;
  const std::string text = "  NAME  \xE9t\xE9    DATE9.";  // blocks: [0,8) [8,15) [15,21)
  blocks.bytes.assign(text.begin(), text.end());
  // Ends are cumulative: block i spans from the previous end up to ends[i].
  blocks.ends = {8, 15, 21};
  const TextDecoder utf8;
  const TextDecoder latin = decoder_for("windows-1252");
  struct RefCase {
    TextRef ref;
    const TextDecoder* decoder;
    std::optional<std::string> expected;
  };
  // A ref is block, offset within the block, length. Results are trimmed of spaces, so {0, 0, 8}
  // gives "NAME", and an all-space span gives nothing.
  const RefCase cases[] = {
      {{0, 0, 8}, &utf8, "NAME"},          {{0, 2, 4}, &utf8, "NAME"},
      {{0, 2, 0}, &utf8, std::nullopt},  // empty
      {{3, 0, 1}, &utf8, std::nullopt},  // block index equal to the number of blocks
      {{0, 4, 6}, &utf8, std::nullopt},  // runs past its block into the next
      {{0, 8, 1}, &utf8, std::nullopt},    {{1, 0, 4}, &latin, "\u00E9t\u00E9"},
      {{1, 0, 3}, &utf8, "\uFFFDt\uFFFD"}, {{1, 3, 4}, &latin, std::nullopt},  // four spaces
      {{2, 0, 6}, &latin, "DATE9."},       {{2, 3, 65535}, &latin, std::nullopt},
  };
  for (const RefCase& c : cases) {
    EXPECT_EQ(resolve_text_ref(blocks, *c.decoder, c.ref), c.expected)
        << c.ref.block << "/" << c.ref.offset << "/" << c.ref.length;
  }

  // The decoded text falls back to lossy UTF-8 when the decoder replaced anything.
  TextBlocks greek;
  greek.bytes = {'N', 0xE9, 'e', 0xAE};
  greek.ends = {4};
  EXPECT_EQ(resolve_text_ref(greek, decoder_for("windows-1252"), {0, 0, 3}), "N\u00E9e");
  EXPECT_EQ(resolve_text_ref(greek, TextDecoder(), {0, 0, 3}), "N\uFFFDe");
  // 0xAE has no ISO-8859-7 mapping, so the decoder replaces, and the whole ref falls back to lossy
  // UTF-8; even 0xE9 comes out as U+FFFD.
  EXPECT_EQ(resolve_text_ref(greek, decoder_for("iso-8859-7"), {0, 0, 4}), "N\uFFFDe\uFFFD");

  // Block ends that do not fit the buffer or go backwards give no text.
  TextBlocks broken;
  broken.bytes = {'a', 'b'};
  // The second end goes back from 2 to 1 and the third lies past the two-byte buffer; neither
  // block resolves.
  broken.ends = {2, 1, 9};
  EXPECT_EQ(resolve_text_ref(broken, utf8, {1, 0, 1}), std::nullopt);
  EXPECT_EQ(resolve_text_ref(broken, utf8, {2, 0, 1}), std::nullopt);
}

}  // namespace
}  // namespace sas7bdat
