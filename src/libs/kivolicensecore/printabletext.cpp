#include "kivolicensecore/printabletext.h"

#include <algorithm>

namespace KivoLicenseCore {

namespace {

constexpr size_t kMaxLogText = 200;
// The longest UTF-8 sequence has three continuation bytes.
constexpr size_t kMaxContinuationBytes = 3;

void appendEscaped(std::string& out, unsigned char byte) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

bool isContinuation(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

// The length of the valid UTF-8 sequence of two or more bytes at `at`, 0
// when there is none. The ranges for the second byte exclude overlong
// forms, surrogates and values above U+10FFFF.
size_t multiByteLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(1) < low || byte(1) > high)
    return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!isContinuation(byte(i)))
      return 0;
  }
  return length;
}

}  // namespace

std::string escapeControlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
        appendEscaped(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    const size_t length = multiByteLength(text, at);
    // U+0080-U+009F is 0xc2 followed by 0x80-0x9f.
    const bool c1Control =
        length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
    if (length == 0 || c1Control) {
      const size_t count = length == 0 ? 1 : length;
      for (size_t i = 0; i < count; ++i)
        appendEscaped(out, static_cast<unsigned char>(text[at + i]));
      at += count;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

bool holdsControlCharacter(const std::string& text, ControlCharacters which,
                           const std::string& allowed) {
  size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const size_t length = byte < 0x80 ? 1 : multiByteLength(text, at);
    bool control = false;
    if (length == 1) {
      control = (byte < 0x20 || byte == 0x7f) && allowed.find(text[at]) == std::string::npos;
    } else if (which == ControlCharacters::kAsciiAndC1) {
      // A stray byte as a single-byte terminal reads it, or U+0080-U+009F.
      control = length == 0 ? byte <= 0x9f
                            : byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
    }
    if (control)
      return true;
    at += length == 0 ? 1 : length;
  }
  return false;
}

std::string printableForLog(const std::string& text) {
  size_t cut = std::min(text.size(), kMaxLogText);
  // Backing up over at most one character's continuation bytes keeps a
  // character whole without losing a run of stray ones.
  for (size_t back = 0; cut < text.size() && back < kMaxContinuationBytes && cut > 0 &&
                        isContinuation(static_cast<unsigned char>(text[cut]));
       ++back)
    --cut;
  std::string printable = printableOnOneLine(text.substr(0, cut));
  if (cut < text.size())
    printable += "...";
  return printable;
}

std::string printableOnOneLine(const std::string& text) {
  std::string printable;
  for (char c : escapeControlCharacters(text)) {
    if (c == '\n' || c == '\t')
      appendEscaped(printable, static_cast<unsigned char>(c));
    else
      printable += c;
  }
  return printable;
}

}  // namespace KivoLicenseCore
