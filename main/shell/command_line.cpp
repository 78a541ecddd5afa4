#include "shell/command_line.h"

#include <cstdio>
#include <limits>

#include "shell/process.h"

namespace sharecap {

namespace {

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
  if (!value || (parts->negative && *value != 0)) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::int64_t> parseSigned64(std::string_view text) {
  const auto parts = splitDecimal(text);
  if (!parts) return std::nullopt;
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto value = magnitude(parts->digits, parts->negative ? maxPositive + 1 : maxPositive);
  if (!value) return std::nullopt;
  if (!parts->negative) return static_cast<std::int64_t>(*value);
  if (*value == maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*value);
}

CommandChoice chooseCommand(std::span<const std::string> arguments) {
  CommandChoice choice;
  if (arguments.size() < 2) return choice;
  if (arguments[1] == "list") {
    choice.command = Command::list;
    return choice;
  }
  if (arguments.size() < 7 || arguments[1] != "capture") return choice;
  const auto id = parseUnsigned32(arguments[3]);
  if (!id) return choice;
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
  endProcess(2);
}

}  // namespace sharecap
