#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sharecap {

// The one line printed for every rejected command line (68 bytes with its line feed).
inline constexpr std::string_view kUsageLine =
    "ERROR usage: capture <display|window> <id> <fps> <maxWidth> <audio>\n";

// Decimal integer text: one optional sign, then one or more ASCII digits and nothing else, within
// the target type's range. For the unsigned form a minus sign is allowed only before zeros.
std::optional<std::uint32_t> parseUnsigned32(std::string_view text);
std::optional<std::int64_t> parseSigned64(std::string_view text);

// `version` and `help` are the exact one-argument lines "--version" and "--help"; any other
// spelling of them (`-h`, `help`, `--version x`) stays a usage error, as parents rely on.
enum class Command { usage, list, capture, version, help };

// The numbers of an accepted capture command line. The kind (position 2) and the audio flag
// (position 6) stay in `arguments` and are read by the capture itself.
struct CaptureRequest {
  std::uint32_t id = 0;
  std::int64_t fps = 0;
  std::int64_t maxWidth = 0;
};

struct CommandChoice {
  Command command = Command::usage;
  CaptureRequest capture;
};

// Judges the argument vector (position 0 is the program's path).
CommandChoice chooseCommand(std::span<const std::string> arguments);

// Prints the usage line to standard output's text stream and ends the process with status 2.
[[noreturn]] void failUsage();

// "sharecap X.Y.Z" and a line feed, X.Y.Z being the project's version.
std::string versionLine();

// The synopsis of both commands and their arguments, the frame format, the exit statuses and the
// environment variables.
extern const std::string_view kHelpText;

// Print the version line or the help text to standard output and end the process with status 0.
[[noreturn]] void printVersion();
[[noreturn]] void printHelp();

}  // namespace sharecap
