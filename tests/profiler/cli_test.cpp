/*
 * Tests the profiler's command-line helpers: parse_unsigned on decimal text, argument_text
 * replacing invalid UTF-8, the ArgumentCursor that the option readers advance, and cli_main and
 * end_process turning a result into an exit status. The cursor checks depend on call order, since
 * each read consumes one argument.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// The table pins the limit at 2^64 − 1: that value parses with or without one leading plus, and
// one more must give nullopt. Any other sign, surrounding blanks, a hex prefix or an exponent also
// gives nullopt.
TEST(CliUnsigned, AcceptsAnOptionalPlusAndDigitsThatFitIn64Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"+18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(profiler::parse_unsigned(c.text), c.value) << c.text;
}

TEST(CliArguments, TextReplacesInvalidUtf8AndOptionValuesTakeTheNextArgument) {
  EXPECT_EQ(profiler::argument_text("plain"), "plain");
  EXPECT_EQ(profiler::argument_text("caf\xC3\xA9"), "caf\xC3\xA9");
  // 0xFF never starts a UTF-8 sequence, so it becomes U+FFFD (EF BF BD); the literal is split so
  // that "b" is not read as a further hex digit of the escape.
  EXPECT_EQ(profiler::argument_text("a\xFF"
                                    "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A lead byte with no continuation byte becomes one U+FFFD.
  EXPECT_EQ(profiler::argument_text("\xC3"), "\xEF\xBF\xBD");

  const char* argv[] = {"prog", "--out", "--format", "\xFF", nullptr};
  // argc is 4, so the terminating nullptr is not read; the program name is dropped, and the
  // invalid byte is kept as it was.
  const std::vector<std::string> raw = profiler::process_arguments(4, argv);
  ASSERT_EQ(raw, (std::vector<std::string>{"--out", "--format", "\xFF"}));

  profiler::ArgumentCursor args(raw);
  EXPECT_EQ(args.next_text(), "--out");
  // A value is the next argument whatever it looks like.
  EXPECT_EQ(profiler::next_option_value(args, "--out"), "--format");
  EXPECT_EQ(profiler::next_option_raw_value(args, "--x"), "\xFF");
  EXPECT_TRUE(args.at_end());
  // Both readers have now consumed one argument each, so the cursor is at its end and each reports
  // the option it was asked for.
  EXPECT_EQ(profiler::next_option_value(args, "--repeat"),
            std::unexpected(std::string("missing value after --repeat")));
  EXPECT_EQ(profiler::next_option_raw_value(args, "--out"),
            std::unexpected(std::string("missing value after --out")));

  // A cursor over the last argument alone shows that next_option_value, unlike the raw reader,
  // passes its value through argument_text.
  profiler::ArgumentCursor invalid(std::span<const std::string>(raw).subspan(2));
  EXPECT_EQ(profiler::next_option_value(invalid, "--v"), "\xEF\xBF\xBD");
  EXPECT_EQ(profiler::unexpected_argument("--"), "unexpected argument: --");
}

TEST(CliMain, ReturnsZeroOnSuccessAndOneWithTheTextOnStandardErrorOnFailure) {
  testing::internal::CaptureStderr();
  // Each capture covers one call, so the empty text shows that success writes nothing to standard
  // error.
  const int ok = profiler::cli_main([] { return profiler::MainResult{}; });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ok, 0);

  testing::internal::CaptureStderr();
  const int failed = profiler::cli_main(
      [] { return profiler::MainResult(std::unexpect, "missing required --fixture"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "missing required --fixture\n");
  EXPECT_EQ(failed, 1);
}

TEST(CliMain, EndingTheProcessKeepsItsStatusAndWhatItsStreamsHeld) {
  for (const int status : {0, 1, 3}) {
    // The block runs in a child process; with full buffering, "held back" reaches the matcher only
    // if end_process flushes stderr before ending with the given status.
    EXPECT_EXIT(
        {
          // Fully buffered: the text is still in the stream's buffer when the process ends.
          std::setvbuf(stderr, nullptr, _IOFBF, 4096);
          std::fputs("held back", stderr);
          profiler::end_process(status);
        },
        testing::ExitedWithCode(status), "held back");
  }
}

}  // namespace
