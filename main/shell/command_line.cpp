/*
 * Turns the argument vector into a command with its numbers, and prints the usage, version and
 * help texts. chooseCommand starts from the usage command and replaces it only when a line is
 * accepted, so an early return with the untouched choice is a rejection. Numbers pass through
 * splitDecimal for their form and magnitude for their range, and the two public parsers then apply
 * the sign.
 */
#include "shell/command_line.h"

#include <cstdio>
#include <limits>

#include "shell/process.h"

namespace sharecap {

namespace {

// `digits` views the caller's text, so it must not outlive it. Leading zeros stay: "-007" gives
// negative and "007".
struct Digits {
  bool negative = false;
  std::string_view digits;
};

// Splits off the sign; absent when the text is not sign-then-digits.
std::optional<Digits> splitDecimal(std::string_view text) {
  Digits result;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    result.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text; a second sign, as in "+-5", fails in the loop
  // below.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  result.digits = text;
  return result;
}

// The magnitude of the digits, absent when it exceeds `limit`.
std::optional<std::uint64_t> magnitude(std::string_view digits, std::uint64_t limit) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the next value can neither pass the limit nor wrap. With limit
    // 4294967295 and value 429496729, digit 5 gives 4294967290 / 10 = 429496729 and is accepted,
    // while digit 6 gives 429496728 and is refused. The limit must be at least 9, or the
    // subtraction itself could wrap.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> parseUnsigned32(std::string_view text) {
  const auto parts = splitDecimal(text);
  if (!parts) return std::nullopt;
  const auto value = magnitude(parts->digits, std::numeric_limits<std::uint32_t>::max());
  // "-0" is accepted as 0, "-1" is refused.
  if (!value || (parts->negative && *value != 0)) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::int64_t> parseSigned64(std::string_view text) {
  const auto parts = splitDecimal(text);
  if (!parts) return std::nullopt;
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted only after a minus
  // sign.
  const auto value = magnitude(parts->digits, parts->negative ? maxPositive + 1 : maxPositive);
  if (!value) return std::nullopt;
  if (!parts->negative) return static_cast<std::int64_t>(*value);
  // This magnitude has no positive int64 counterpart, so negating it as below would overflow.
  if (*value == maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*value);
}

CommandChoice chooseCommand(std::span<const std::string> arguments) {
  CommandChoice choice;
  if (arguments.size() < 2) return choice;
  if (arguments.size() == 2 && arguments[1] == "--version") {
    choice.command = Command::version;
    return choice;
  }
  if (arguments.size() == 2 && arguments[1] == "--help") {
    choice.command = Command::help;
    return choice;
  }
  // Further arguments are ignored here, unlike after the two flags above.
  if (arguments[1] == "list") {
    choice.command = Command::list;
    return choice;
  }
  // Seven counts the program's path, "capture" and its five arguments; extra ones are let through.
  if (arguments.size() < 7 || arguments[1] != "capture") return choice;
  const auto id = parseUnsigned32(arguments[3]);
  if (!id) return choice;
  // Only the form and the 64-bit range are checked, here and for the width, so zero and negative
  // values are accepted.
  const auto fps = parseSigned64(arguments[4]);
  if (!fps) return choice;
  const auto maxWidth = parseSigned64(arguments[5]);
  if (!maxWidth) return choice;
  choice.command = Command::capture;
  choice.capture = {*id, *fps, *maxWidth};
  return choice;
}

void failUsage() {
  std::fwrite(kUsageLine.data(), 1, kUsageLine.size(), stdout);
  // The header declares this function [[noreturn]], so endProcess must not come back; returning
  // from here would be undefined behaviour. The same holds for printVersion and printHelp.
  endProcess(2);
}

// Starting from a std::string makes each + a concatenation.
std::string versionLine() { return std::string("sharecap ") + SHARECAP_VERSION + "\n"; }

// A const at namespace scope is internal by default; the header's extern declaration gives this
// one external linkage. The numbers in the text are written by hand, so a change to kStopBound or
// to the id's type has to be repeated here.
const std::string_view kHelpText =
    "usage: sharecap list\n"
    "       sharecap capture <display|window> <id> <fps> <maxWidth> <audio>\n"
    "       sharecap --version | --help\n"
    "\n"
    "A screen-capture helper for a parent application, which talks to it through its command\n"
    "line, its standard streams and its exit status.\n"
    "\n"
    "list      prints the displays and windows that can be captured, as one JSON document.\n"
    "capture   streams one display or window as frames on standard output, until standard input\n"
    "          ends (a graceful stop, within 2 s) or SIGINT or SIGTERM arrives.\n"
    "  display|window  exactly \"window\" captures a window; any other text a display\n"
    "  id              a display's or window's id from the listing (0 to 4294967295)\n"
    "  fps             pictures per second (at most 30)\n"
    "  maxWidth        the pictures' largest width in pixels (never enlarged)\n"
    "  audio           exactly \"1\" records the system's sound as well\n"
    "\n"
    "A frame is a kind byte ('V' a JPEG picture, 'A' 16-bit stereo PCM at 48 kHz, 'E' an error\n"
    "text), the payload's length as 32-bit big-endian, then the payload. \"STARTED\" goes to\n"
    "standard error once the capture runs.\n"
    "\n"
    "Exit status:\n"
    "  0  the listing was printed; the capture ended by end of input or a signal\n"
    "  2  a rejected command line (the usage line), a failed query (\"ERROR ...\"), or a\n"
    "     capture that failed (an 'E' frame) or whose standard output failed\n"
    "  3  screen-recording permission refused (\"PERMISSION_DENIED\")\n"
    "\n"
    "Environment:\n"
    "  SHARECAP_BACKEND  \"x11\" or \"portal\": that backend, whatever the session\n"
    "  DISPLAY           the X display (the X11 backend; XWayland windows on Wayland)\n"
    "  WAYLAND_DISPLAY   with XDG_SESSION_TYPE=wayland: the desktop portal and PipeWire\n"
    "  PULSE_SERVER      the sound server (else its client configuration, then the user's)\n"
    "  XDG_STATE_HOME    where the portal's restore tokens are kept, in sharecap/\n"
    "                    (else ~/.local/state/sharecap/)\n"
    "\n"
    "See sharecap(1).\n";

void printVersion() {
  const std::string line = versionLine();
  std::fwrite(line.data(), 1, line.size(), stdout);
  endProcess(0);
}

void printHelp() {
  std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout);
  endProcess(0);
}

}  // namespace sharecap
