/*
 * Checks the program's command line handling through tables of inputs and expected results. The
 * two number parsers are tested alone first, then chooseCommand, whose capture form depends on the
 * same number syntax, and finally the fixed texts for version and usage. Failure messages print
 * the offending input, so a failing row can be found without a debugger.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <limits>

namespace sharecap {
namespace {

constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();

TEST(DecimalSyntax, UnsignedId) {
  // A sign and leading zeros are allowed, and a minus is accepted as long as the value is zero.
  // 4294967295 is the largest 32-bit value and one more is refused, not wrapped to 0. Spaces,
  // separators, fractions, hexadecimal and digits outside ASCII are refused as well.
  const struct {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"007", 7u},
      {"+12", 12u},
      {"4294967295", 4294967295u},
      {"-0", 0u},
      {"-000", 0u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x1E", std::nullopt},
      {"1,000", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUnsigned32(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(DecimalSyntax, Signed64) {
  // Both ends of the range are accepted and one step beyond either is refused.
  // 18446744073709551616 is 2 to the 64th, which would come out as 0 if the arithmetic wrapped
  // unnoticed.
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"30", 30},
      {"+30", 30},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", kMax64},
      {"-9223372036854775808", kMin64},
      {"0009223372036854775807", kMax64},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {"30.0", std::nullopt},
      {"0x1E", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"--5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSigned64(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(CommandChoice, Table) {
  using Args = std::vector<std::string>;
  // Capture needs seven arguments, counting the program's name, with an id and numbers that parse;
  // further arguments are ignored. A rate of 0 or a width of -5 still chooses capture, since only
  // the syntax counts here. The options --version and --help work only when they stand alone, and
  // case matters throughout.
  const struct {
    Args args;
    Command command;
  } cases[] = {
      {{"sharecap"}, Command::usage},
      {{"sharecap", "list"}, Command::list},
      {{"sharecap", "list", "extra", "more"}, Command::list},
      {{"sharecap", "LIST"}, Command::usage},
      {{"sharecap", "List"}, Command::usage},
      {{"sharecap", "capture", "display", "1", "30", "1280"}, Command::usage},
      {{"sharecap", "capture", "display", "1", "30", "1280", "1"}, Command::capture},
      {{"sharecap", "capture", "display", "1", "30", "1280", "1", "extra"}, Command::capture},
      {{"sharecap", "Capture", "display", "1", "30", "1280", "1"}, Command::usage},
      {{"sharecap", "capture", "screen", "1", "0", "-5", ""}, Command::capture},
      {{"sharecap", "capture", "window", "-1", "30", "1280", "1"}, Command::usage},
      {{"sharecap", "capture", "window", "1", "30.0", "1280", "1"}, Command::usage},
      {{"sharecap", "capture", "window", "1", "30", "0x500", "1"}, Command::usage},
      {{"sharecap", "capture", "window", "4294967296", "x", "y", "1"}, Command::usage},
      {{"sharecap", "", "list"}, Command::usage},
      {{"sharecap", "--version"}, Command::version},
      {{"sharecap", "--help"}, Command::help},
      {{"sharecap", "--version", "x"}, Command::usage},
      {{"sharecap", "--help", "list"}, Command::usage},
      {{"sharecap", "--VERSION"}, Command::usage},
      {{"sharecap", "-h"}, Command::usage},
      {{"sharecap", "-v"}, Command::usage},
      {{"sharecap", "help"}, Command::usage},
      {{"sharecap", "version"}, Command::usage},
      {{"sharecap", "list", "--version"}, Command::list},
  };
  for (const auto& c : cases) {
    // Brackets keep the boundaries between arguments visible in the message, even for an empty
    // one.
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(chooseCommand(c.args).command, c.command) << joined;
  }
}

TEST(CommandChoice, CaptureNumbersPassUnchanged) {
  const std::vector<std::string> args = {"p",    "capture", "window", "-0", "-9223372036854775808",
                                         "+007", "yes"};
  const CommandChoice choice = chooseCommand(args);
  ASSERT_EQ(choice.command, Command::capture);
  // The id -0 becomes 0, the lowest 64-bit rate is not clamped, and +007 becomes 7.
  EXPECT_EQ(choice.capture.id, 0u);
  EXPECT_EQ(choice.capture.fps, kMin64);
  EXPECT_EQ(choice.capture.maxWidth, 7);
}

TEST(VersionLine, IsTheProgramAndItsVersion) {
  EXPECT_EQ(versionLine(), std::string("sharecap ") + SHARECAP_VERSION + "\n");
}

TEST(UsageLine, Is68Bytes) {
  // Pins the length and the final newline, so any edit to the text that changes its size shows up
  // here.
  EXPECT_EQ(kUsageLine.size(), 68u);
  EXPECT_EQ(kUsageLine.back(), '\n');
}

}  // namespace
}  // namespace sharecap
