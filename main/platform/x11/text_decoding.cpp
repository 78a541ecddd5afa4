#include "platform/x11/text_decoding.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>

namespace sharecap::platform::x11 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

struct IconvCloser {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// Converts `bytes` from the iconv encoding `from` to UTF-8; bytes it cannot read become U+FFFD.
void convert(std::string& out, std::string_view bytes, const char* from) {
  if (bytes.empty()) return;
  iconv_t raw = iconv_open("UTF-8", from);
  if (raw == reinterpret_cast<iconv_t>(-1)) {
    out += kReplacement;
    return;
  }
  std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> cd(raw);
  std::string input(bytes);
  char* in = input.data();
  std::size_t inLeft = input.size();
  char buffer[256];
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // An invalid or cut-off sequence: mark it and go on after its first byte.
      out += kReplacement;
      ++in;
      --inLeft;
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
}

// A graphic character set designated into GL or GR, and how its bytes are handed to iconv.
enum class SetKind { ascii, latin, katakana, doubleByte, unknown };

struct CharacterSet {
  SetKind kind = SetKind::ascii;
  const char* iconvName = nullptr;  // for latin and doubleByte sets
};

CharacterSet latinPart(char final) {
  switch (final) {
    case 'A':
      return {SetKind::latin, "ISO-8859-1"};
    case 'B':
      return {SetKind::latin, "ISO-8859-2"};
    case 'C':
      return {SetKind::latin, "ISO-8859-3"};
    case 'D':
      return {SetKind::latin, "ISO-8859-4"};
    case 'F':
      return {SetKind::latin, "ISO-8859-7"};
    case 'G':
      return {SetKind::latin, "ISO-8859-6"};
    case 'H':
      return {SetKind::latin, "ISO-8859-8"};
    case 'L':
      return {SetKind::latin, "ISO-8859-5"};
    case 'M':
      return {SetKind::latin, "ISO-8859-9"};
    case 'V':
      return {SetKind::latin, "ISO-8859-10"};
    case 'T':
      return {SetKind::latin, "TIS-620"};
    case 'Y':
      return {SetKind::latin, "ISO-8859-13"};
    case '_':
      return {SetKind::latin, "ISO-8859-14"};
    case 'b':
      return {SetKind::latin, "ISO-8859-15"};
    case 'f':
      return {SetKind::latin, "ISO-8859-16"};
    default:
      return {SetKind::unknown, nullptr};
  }
}

CharacterSet doubleByteSet(char final) {
  switch (final) {
    case 'A':
      return {SetKind::doubleByte, "EUC-CN"};  // GB 2312
    case 'B':
      return {SetKind::doubleByte, "EUC-JP"};  // JIS X 0208
    case 'C':
      return {SetKind::doubleByte, "EUC-KR"};  // KS C 5601
    default:
      return {SetKind::unknown, nullptr};
  }
}

CharacterSet singleByteSet(char final) {
  switch (final) {
    case 'B':
    case 'J':  // JIS X 0201 Roman differs from ASCII in two glyphs only
      return {SetKind::ascii, nullptr};
    case 'I':
      return {SetKind::katakana, "EUC-JP"};
    default:
      return {SetKind::unknown, nullptr};
  }
}

// Decodes runs of one character set at a time, so that iconv sees whole runs.
class Decoder {
 public:
  explicit Decoder(std::string& out) : out_(out) {}

  // One graphic byte of `set`, with its high bit cleared.
  void add(const CharacterSet& set, std::uint8_t byte) {
    switch (set.kind) {
      case SetKind::ascii:
        flush();
        out_ += static_cast<char>(byte);
        return;
      case SetKind::unknown:
        flush();
        out_ += kReplacement;
        return;
      case SetKind::latin:
        use(set);
        run_ += static_cast<char>(byte | 0x80);
        return;
      case SetKind::katakana:
        use(set);
        run_ += '\x8E';
        run_ += static_cast<char>(byte | 0x80);
        return;
      case SetKind::doubleByte:
        use(set);
        run_ += static_cast<char>(byte | 0x80);
        return;
    }
  }

  void text(std::string_view utf8) {
    flush();
    out_ += utf8;
  }

  void flush() {
    if (runSet_ != nullptr) convert(out_, run_, runSet_);
    run_.clear();
    runSet_ = nullptr;
  }

 private:
  void use(const CharacterSet& set) {
    if (runSet_ != set.iconvName) flush();
    runSet_ = set.iconvName;
  }

  std::string& out_;
  std::string run_;
  const char* runSet_ = nullptr;
};

}  // namespace

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) appendUtf8(out, static_cast<std::uint8_t>(c));
  return out;
}

std::string compoundTextToUtf8(std::string_view bytes) {
  std::string out;
  Decoder decoder(out);
  CharacterSet gl{SetKind::ascii, nullptr};
  CharacterSet gr = latinPart('A');
  std::size_t i = 0;
  const auto at = [&](std::size_t k) -> int {
    return k < bytes.size() ? static_cast<std::uint8_t>(bytes[k]) : -1;
  };
  while (i < bytes.size()) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (byte == 0x1B) {
      const int a = at(i + 1), b = at(i + 2), c = at(i + 3);
      if (a == '(' && b >= 0x30) {
        gl = singleByteSet(static_cast<char>(b));
        i += 3;
      } else if (a == ')' && b >= 0x30) {
        gr = singleByteSet(static_cast<char>(b));
        i += 3;
      } else if (a == '-' && b >= 0x30) {
        gr = latinPart(static_cast<char>(b));
        i += 3;
      } else if (a == '$' && b == '(' && c >= 0x30) {
        gl = doubleByteSet(static_cast<char>(c));
        i += 4;
      } else if (a == '$' && b == ')' && c >= 0x30) {
        gr = doubleByteSet(static_cast<char>(c));
        i += 4;
      } else if (a == '%' && b == 'G') {
        // A UTF-8 segment runs to ESC % @ (or to the end).
        const std::size_t start = i + 3;
        std::size_t end = bytes.find("\x1B%@", start);
        if (end == std::string_view::npos) end = bytes.size();
        decoder.flush();
        convert(out, bytes.substr(start, end - start), "UTF-8");
        i = end == bytes.size() ? end : end + 3;
      } else if (a == '%' && b == '/' && c >= '0' && c <= '4' && at(i + 5) >= 0x80) {
        // An extended segment: two length bytes, then an encoding name ended by STX, then data.
        const auto length = static_cast<std::size_t>((at(i + 4) - 0x80) * 128 + (at(i + 5) - 0x80));
        const std::string_view segment = bytes.substr(std::min(i + 6, bytes.size()), length);
        const std::size_t stx = segment.find('\x02');
        decoder.flush();
        if (stx == std::string_view::npos) {
          out += kReplacement;
        } else {
          std::string name(segment.substr(0, stx));
          for (auto& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const std::string_view data = segment.substr(stx + 1);
          if (name == "utf-8" || name == "iso10646-1") {
            convert(out, data, "UTF-8");
          } else if (name.rfind("iso8859-", 0) == 0) {
            const std::string iconvName = "ISO-8859-" + name.substr(8);
            convert(out, data, iconvName.c_str());
          } else {
            out += kReplacement;
          }
        }
        i = std::min(i + 6 + length, bytes.size());
      } else {
        // An escape sequence this decoder does not know: skip its intermediate and final bytes.
        decoder.flush();
        out += kReplacement;
        ++i;
        while (i < bytes.size() && at(i) >= 0x20 && at(i) <= 0x2F) ++i;
        if (i < bytes.size() && at(i) >= 0x30 && at(i) <= 0x7E) ++i;
      }
      continue;
    }
    if (byte == 0x9B) {
      // A direction mark (CSI ... ]): no text of its own.
      ++i;
      while (i < bytes.size() && !(at(i) >= 0x40 && at(i) <= 0x7E)) ++i;
      if (i < bytes.size()) ++i;
      continue;
    }
    if (byte == 0x09 || byte == 0x0A) {
      decoder.text(std::string_view(&bytes[i], 1));
      ++i;
      continue;
    }
    if (byte < 0x20 || (byte >= 0x80 && byte < 0xA0)) {
      ++i;  // other controls carry no text
      continue;
    }
    const CharacterSet& set = byte < 0x80 ? gl : gr;
    if (set.kind == SetKind::doubleByte) {
      if (i + 1 >= bytes.size()) {
        decoder.text(kReplacement);
        ++i;
        continue;
      }
      decoder.add(set, byte & 0x7F);
      decoder.add(set, static_cast<std::uint8_t>(bytes[i + 1]) & 0x7F);
      i += 2;
      continue;
    }
    if (set.kind == SetKind::ascii && byte >= 0x80) {
      decoder.text(kReplacement);
    } else {
      decoder.add(set, byte & 0x7F);
    }
    ++i;
  }
  decoder.flush();
  return out;
}

}  // namespace sharecap::platform::x11
