/*
 * Checks JsonWriter, driven by begin/end, key, member and value calls, and append_json_string,
 * which escapes text. Tests compare exact pretty text: two-space indent, one item per line, and
 * empty containers as {} or [] on their key's line. They also parse output back with
 * nlohmann::json and check that a fragment written apart at a given depth, then spliced in with
 * raw_value, matches direct writing. Debug builds must abort misuse with text containing "json: ",
 * and write_json_document is checked for its line feeds and its operating-system error text.
 */
#include "format/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "format/output.h"
#include "support/test_paths.h"

namespace profiler {
namespace {

// Reads in binary mode so the bytes compare exactly, with no line-ending translation; this is how
// the tests see that a written file has no trailing line feed.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each item sits on its own line, two spaces per depth; an empty object or array closes at once,
// so it prints as {} or [] after its key, and an empty array that is itself an array item prints
// [] at its item indent.
TEST(JsonWriter, PrettyFormWithEmptyContainersOnTheirKeyLine) {
  JsonWriter w;
  w.begin_object();
  w.key("roots");
  w.begin_array();
  w.value("a");
  w.value("b");
  w.end_array();
  w.member("sample_rows", std::uint64_t{5});
  w.key("summary");
  w.begin_object();
  w.key("encoding_counts");
  w.begin_object();
  w.end_object();
  w.key("top");
  w.begin_array();
  w.end_array();
  w.key("entries");
  w.begin_array();
  w.begin_object();
  w.member("name", "x");
  w.member("count", 2);
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.end_object();
  // An empty optional is written as null rather than leaving the member out.
  w.member("table_name", std::optional<std::string>{});
  w.member("rate", 0.5);
  w.member("ok", true);
  w.end_object();
  // complete() turns true only once the top-level value is closed; finish() is called on an
  // rvalue, so the writer is given up.
  ASSERT_TRUE(w.complete());
  EXPECT_EQ(std::move(w).finish(),
            "{\n"
            "  \"roots\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"sample_rows\": 5,\n"
            "  \"summary\": {\n"
            "    \"encoding_counts\": {},\n"
            "    \"top\": [],\n"
            "    \"entries\": [\n"
            "      {\n"
            "        \"name\": \"x\",\n"
            "        \"count\": 2\n"
            "      },\n"
            "      []\n"
            "    ]\n"
            "  },\n"
            "  \"table_name\": null,\n"
            "  \"rate\": 0.5,\n"
            "  \"ok\": true\n"
            "}");
}

// A scalar or empty container at the top level gives no line break, while a non-empty array still
// breaks as in "[\n  1\n]". complete() is false before the first call.
TEST(JsonWriter, TopLevelDocumentsOfEveryShape) {
  struct Case {
    void (*write)(JsonWriter&);
    const char* expected;
  };
  const Case cases[] = {
      {[](JsonWriter& w) { w.value(std::int64_t{-3}); }, "-3"},
      {[](JsonWriter& w) { w.value("t"); }, "\"t\""},
      {[](JsonWriter& w) { w.value(nullptr); }, "null"},
      {[](JsonWriter& w) {
         w.begin_object();
         w.end_object();
       },
       "{}"},
      {[](JsonWriter& w) {
         w.begin_array();
         w.value(1);
         w.end_array();
       },
       "[\n  1\n]"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    EXPECT_FALSE(w.complete());
    c.write(w);
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(std::move(w).finish(), c.expected);
  }
}

TEST(JsonWriter, ScalarValues) {
  struct Case {
    void (*write)(JsonWriter&);
    const char* expected;
  };
  // Integers print exactly up to 128 bits of either sign; doubles keep a .0 when integral and
  // switch to exponent form as in 1e+16 and 1.5e-6, and NaN and infinities become null because
  // JSON has no literal for them.
  const Case cases[] = {
      {[](JsonWriter& w) { w.value(std::numeric_limits<std::int8_t>::min()); }, "-128"},
      {[](JsonWriter& w) { w.value(std::numeric_limits<std::uint64_t>::max()); },
       "18446744073709551615"},
      {[](JsonWriter& w) { w.value(std::numeric_limits<std::int64_t>::min()); },
       "-9223372036854775808"},
      {[](JsonWriter& w) { w.value(std::numeric_limits<std::uint32_t>::max()); }, "4294967295"},
      {[](JsonWriter& w) { w.value(~u128{0}); }, "340282366920938463463374607431768211455"},
      {[](JsonWriter& w) { w.value(-static_cast<i128>(~u128{0} >> 1) - 1); },
       "-170141183460469231731687303715884105728"},
      {[](JsonWriter& w) { w.value(false); }, "false"},
      {[](JsonWriter& w) { w.value(0.0); }, "0.0"},
      {[](JsonWriter& w) { w.value(1e16); }, "1e+16"},
      {[](JsonWriter& w) { w.value(0.0000015); }, "1.5e-6"},
      {[](JsonWriter& w) { w.value(std::numeric_limits<double>::quiet_NaN()); }, "null"},
      {[](JsonWriter& w) { w.value(-std::numeric_limits<double>::infinity()); }, "null"},
      {[](JsonWriter& w) { w.value(std::optional<std::uint64_t>{7}); }, "7"},
      {[](JsonWriter& w) { w.value(std::optional<std::uint64_t>{}); }, "null"},
      {[](JsonWriter& w) {
         // A vector becomes a nested array; inside the test's outer array its items get four
         // spaces and its closing bracket two.
         w.value(std::vector<std::string>{"a", "b"});
       },
       "[\n    \"a\",\n    \"b\"\n  ]"},
      {[](JsonWriter& w) { w.value(std::vector<int>{}); }, "[]"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.begin_array();
    c.write(w);
    w.end_array();
    EXPECT_EQ(std::move(w).finish(), std::string("[\n  ") + c.expected + "\n]");
  }
}

TEST(JsonStrings, EscapesQuotesBackslashesAndControlCharactersOnly) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\data\\a.sas7bdat", R"("C:\\data\\a.sas7bdat")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Invalid UTF-8 never reaches the document.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonStrings, EveryByteIsEscapedTheSameWhereverItSitsInALongText) {
  // Texts longer than a machine word are checked a word at a time: each byte value, at every
  // position of the words and of the tail, comes out as it does alone.
  const std::string base = "abcdefghijklmnopq";
  // All 256 byte values at each of the 17 positions: 4352 texts, each the letters with one byte
  // swapped in.
  for (int b = 0; b < 256; ++b) {
    std::string alone;
    append_json_string(alone, std::string(1, static_cast<char>(b)));
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string text = base;
      text[at] = static_cast<char>(b);
      std::string out;
      append_json_string(out, text);
      // The byte must render as it did alone, with the letters around it untouched; bytes of 0x80
      // and up are lone invalid bytes in both texts, so they get the same replacement.
      EXPECT_EQ(out, '"' + base.substr(0, at) + escaped + base.substr(at + 1) + '"')
          << "byte " << b << " at " << at;
    }
  }
}

// The same text serves as key and value, so keys are shown to go through the same escaping, and
// parsing proves the whole document is valid JSON.
TEST(JsonWriter, KeysAreEscapedAndTheDocumentParsesBack) {
  // Built with an explicit length of 8 so the trailing NUL byte is kept; a plain literal would end
  // the string at the NUL.
  const std::string tricky = std::string("q\"\\\x01\n\xc3\xa9\0", 8);
  JsonWriter w;
  w.begin_object();
  w.member(tricky, tricky);
  w.key("list");
  w.begin_array();
  for (int i = 0; i < 3; ++i) {
    w.begin_object();
    w.member("i", i);
    w.member("half", i / 2.0);
    w.end_object();
  }
  w.end_array();
  w.member("big", std::numeric_limits<std::uint64_t>::max());
  w.member("tiny", 1e-300);
  w.end_object();
  const auto doc = nlohmann::json::parse(std::move(w).finish());
  EXPECT_EQ(doc[tricky], tricky);
  ASSERT_EQ(doc["list"].size(), 3u);
  EXPECT_EQ(doc["list"][2]["half"].get<double>(), 1.0);
  EXPECT_EQ(doc["big"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(doc["tiny"].get<double>(), 1e-300);
}

// A writer made with placed.depth() renders an item as if nested that deep, and raw_value splices
// its finished text in as the next array item. Eight items cover each of the four shapes twice, in
// an items array under the top object and, with deeper, one object further in.
TEST(JsonWriter, ValuesRenderedApartAtTheirDepthPlaceAsIfWrittenInTurn) {
  // Objects, arrays (empty or not) and scalars, at the top and nested deeper.
  const auto write_item = [](JsonWriter& w, int i) {
    switch (i % 4) {
      case 0:
        w.begin_object();
        w.member("i", i);
        w.key("list");
        w.begin_array();
        w.value("x");
        w.begin_object();
        w.end_object();
        w.end_array();
        w.end_object();
        break;
      case 1:
        w.begin_array();
        w.end_array();
        break;
      case 2:
        w.value("text");
        break;
      default:
        w.begin_array();
        w.value(i);
        w.end_array();
        break;
    }
  };
  for (const bool deeper : {false, true}) {
    JsonWriter direct;
    JsonWriter placed;
    for (JsonWriter* w : {&direct, &placed}) {
      w->begin_object();
      if (deeper) {
        w->key("outer");
        w->begin_object();
      }
      w->key("items");
      w->begin_array();
    }
    for (int i = 0; i < 8; ++i) {
      write_item(direct, i);
      // depth() is read after items was opened, so apart's inner lines get the indent the direct
      // writer uses at that point.
      JsonWriter apart(16, placed.depth());
      write_item(apart, i);
      placed.raw_value(std::move(apart).finish());
    }
    for (JsonWriter* w : {&direct, &placed}) {
      w->end_array();
      if (deeper) w->end_object();
      w->end_object();
    }
    EXPECT_EQ(std::move(placed).finish(), std::move(direct).finish()) << deeper;
  }
}

#ifndef NDEBUG
// Death tests exist only where NDEBUG is unset; each lambda misuses a fresh writer, and the
// process must die printing text that contains "json: ".
TEST(JsonWriterDeathTest, MisuseIsCaught) {
  struct Case {
    const char* what;
    void (*misuse)();
  };
  const Case cases[] = {
      {"value without key",
       [] {
         JsonWriter w;
         w.begin_object();
         w.value(1);
       }},
      {"key in array",
       [] {
         JsonWriter w;
         w.begin_array();
         w.key("k");
       }},
      {"two keys",
       [] {
         JsonWriter w;
         w.begin_object();
         w.key("a");
         w.key("b");
       }},
      {"key left without value",
       [] {
         JsonWriter w;
         w.begin_object();
         w.key("a");
         w.end_object();
       }},
      {"mismatched end",
       [] {
         JsonWriter w;
         w.begin_object();
         w.end_array();
       }},
      {"end at top level",
       [] {
         JsonWriter w;
         w.end_object();
       }},
      {"second document",
       [] {
         JsonWriter w;
         w.value(1);
         w.value(2);
       }},
      {"unfinished document",
       [] {
         JsonWriter w;
         w.begin_array();
         (void)std::move(w).finish();
       }},
  };
  for (const auto& c : cases) {
    // EXPECT_DEATH runs the misuse in a child process, so one writer dying does not end the loop;
    // c.what names the failing case.
    EXPECT_DEATH(c.misuse(), "json: ") << c.what;
  }
}
#endif

// Standard output gets the text plus one line feed, and a file gets the text exactly. The longer
// earlier content checks that the file is truncated, not overwritten only at its start.
TEST(JsonDocumentOutput, StandardOutputGetsOneLineFeedAndFilesNone) {
  testing::internal::CaptureStdout();
  const auto to_stdout = write_json_document("{}", std::nullopt);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(to_stdout.has_value()) << to_stdout.error();
  EXPECT_EQ(printed, "{}\n");

  const auto dir = sastest::scratch_dir("json_document_output");
  const auto path = dir / "report.json";
  {
    std::ofstream old(path);
    old << "a much longer previous content";
  }
  ASSERT_TRUE(write_json_document("{\n  \"a\": 1\n}", path).has_value());
  EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}");
}

// Errors come back as the system's message text: a path through missing directories fails with
// ENOENT's text, and a directory path with EISDIR's.
TEST(JsonDocumentOutput, FailuresAreTheOperatingSystemText) {
  const auto dir = sastest::scratch_dir("json_document_failures");
  const auto missing = write_json_document("{}", dir / "no" / "such" / "report.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  const auto is_dir = write_json_document("{}", dir);
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error(), "Is a directory");
}

}  // namespace
}  // namespace profiler
