// Text and path helpers that do not depend on the operating system.
#include "kivolicensecore/utils.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/platform/utils_p.h"

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "utils";

// Compares with fixed characters, so the result does not depend on the locale and a negative char
// is no problem, unlike with std::isspace.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t lastSeparator(const std::string& path) {
  return path.find_last_of("/\\");
}

// Strict UTF-8: no overlong form, no surrogate, nothing above U+10FFFF, no
// truncated sequence. Appends the UTF-16 form to `out` when it is not null.
bool decodeUtf8(const std::string& text, std::u16string* out) {
  // Each round decodes one sequence: the lead byte gives its length and first bits, the following
  // bytes add six bits each. On failure `out` may already hold the text before the bad sequence.
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to
    // 0, below the minimum of 0x80.
    uint32_t minimum = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      extra = 1;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
      extra = 2;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      extra = 3;
      minimum = 0x10000;
    } else {
      // A continuation byte without a lead, or a lead of 0xF8 and above.
      return false;
    }
    // Must come before the loop, which reads up to text[i + extra]. A text of just E2 82 has extra
    // 2 and size 2, so it is refused.
    if (i + extra >= text.size()) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (out != nullptr && cp >= 0x10000) {
      // For U+1F600 the remainder is 0xF600; its upper ten bits give 0xD83D and its lower ten
      // 0xDE00.
      cp -= 0x10000;
      *out += static_cast<char16_t>(0xD800 + (cp >> 10));
      *out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else if (out != nullptr) {
      *out += static_cast<char16_t>(cp);
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string parentDirectory(const std::string& path) {
  const size_t pos = lastSeparator(path);
  return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string fileName(const std::string& path) {
  const size_t pos = lastSeparator(path);
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string fileStem(const std::string& path) {
  std::string name = fileName(path);
  // Searching the name alone keeps a dot in a directory from counting: "a.d/b" gives "b".
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos)
    name.erase(dot);
  return name;
}

bool deleteFile(const std::string& path) {
  if (!fileExists(path)) {
    Logger::instance().warning(kLogTag, "No file %s found to delete", path.c_str());
    return false;
  }
  return removeFile(path);
}

bool readFileRaw(const std::string& path, std::string& bytes) {
  std::string error;
  if (readRegularFile(path, bytes, error))
    return true;
  if (fileExists(path)) {
    Logger::instance().error(kLogTag, "Error reading file: %s", error.c_str());
  } else {
    Logger::instance().error(kLogTag, "Error opening file: %s", error.c_str());
  }
  return false;
}

void sleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void sleepSeconds(uint32_t seconds) {
  sleepMs(seconds * 1000);
}

std::time_t currentTime() {
  return std::time(nullptr);
}

bool readTextFile(const std::string& path, std::string& text) {
  std::string content;
  std::string error;
  if (!readRegularFile(path, content, error))
    return false;
  // An empty file stays empty rather than becoming one blank line.
  if (!content.empty() && content.back() != '\n')
    content += '\n';
  text = std::move(content);
  return true;
}

void reportWriteFailure(const std::string& path) {
  Logger::instance().error(kLogTag, "Failed to write data in file %s", path.c_str());
}

bool writeFile(const std::string& path, const std::string& text, bool append) {
  std::FILE* out = openTextFileForWriting(path, append);
  if (out == nullptr) {
    reportWriteFailure(path);
    return false;
  }
  // The flush brings out errors of buffered data here; the chain stops at the first step that
  // fails.
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                       std::fputc('\n', out) != EOF && std::fflush(out) == 0;
  // fclose stands first in the condition so that the file is closed even after a failed write. Its
  // own failure counts too.
  if (std::fclose(out) != 0 || !written) {
    reportWriteFailure(path);
    return false;
  }
  return true;
}

std::string toUtf8(const char16_t* wide) {
  if (wide == nullptr)
    return std::string();
  return toUtf8(std::u16string(wide));
}

std::string toUtf8(const std::u16string& wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t cp = wide[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a low one right after it; the bounds test comes first so that a
      // text ending in a high surrogate is not read past its end.
      if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) {
        Logger::instance().error(kLogTag, "Unable to convert wchar_t * to std::string");
        return std::string();
      }
      // Reverses the split in decodeUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      Logger::instance().error(kLogTag, "Unable to convert wchar_t * to std::string");
      return std::string();
    }
    // One to four bytes hold up to 7, 11, 16 or 21 bits. U+20AC takes three: E2 82 AC.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u16string toWide(const char* text) {
  if (text == nullptr)
    return std::u16string();
  return toWide(std::string(text));
}

std::u16string toWide(const std::string& text) {
  std::u16string out;
  // A failed decode may leave a partial result in `out`, so a fresh empty text is returned
  // instead.
  if (!decodeUtf8(text, &out)) {
    Logger::instance().error(kLogTag, "Unable to convert char * to std::wstring");
    return std::u16string();
  }
  return out;
}

bool isValidUtf8(const std::string& text) {
  return decodeUtf8(text, nullptr);
}

std::string toLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside this range and stay intact.
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void trimRight(std::string& text) {
  size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1]))
    --end;
  text.erase(end);
}

void trim(std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin]))
    ++begin;
  text.erase(0, begin);
  trimRight(text);
}

std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // For "a,,b," the pieces are "a", "" and "b": after the last comma `start` equals the size,
  // which ends the loop.
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos)
      end = text.size();
    std::string piece = text.substr(start, end - start);
    trim(piece);
    pieces.push_back(std::move(piece));
    start = end + 1;
  }
  return pieces;
}

std::string removeTrailingSlash(const std::string& text) {
  if (!text.empty() && text.back() == '/')
    return text.substr(0, text.size() - 1);
  return text;
}

namespace {

// True when `text` is, whole, an optional sign (when allowed) and digits.
bool isDecimalText(const std::string& text, bool signAllowed) {
  const size_t start = signAllowed && !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Refuses both "" and a sign with no digits after it.
  if (start == text.size())
    return false;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
  }
  return true;
}

}  // namespace

bool parseInt(const std::string& text, int32_t& value, IntSyntax syntax) {
  // The two strict syntaxes are checked in full first, since strtol alone would accept leading
  // white space and trailing text.
  if (syntax != IntSyntax::Prefix && !isDecimalText(text, syntax == IntSyntax::WholeDecimal))
    return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol leaves errno alone on success, so an old ERANGE would look like an overflow.
  errno = 0;
  const long parsed = std::strtol(begin, &end, 10);
  // `end == begin` means no digits were found. Where long has 64 bits, "2147483648" parses without
  // ERANGE and only the range comparison refuses it; where it has 32, ERANGE does.
  if (end == begin || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
    return false;
  }
  value = static_cast<int32_t>(parsed);
  return true;
}

// A result of 0 can mean the number 0 or a failure; callers that must tell them apart need
// parseInt.
int32_t toInt(const std::string& text, IntSyntax syntax) {
  int32_t value = 0;
  if (!parseInt(text, value, syntax)) {
    Logger::instance().error(kLogTag, "Unable to convert '%s' to an int", text.c_str());
    return 0;
  }
  return value;
}

std::string toHex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xAF gives "af".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

int hostWordSize() {
  return 64;
}

std::string createUuid() {
  unsigned char bytes[16] = {};
  fillRandomBytes(bytes, sizeof(bytes));
  // Overwrites the version bits, so the third group starts with "4"; the next line sets the
  // variant, so the fourth starts with 8, 9, a or b. The other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = toHex(bytes, sizeof(bytes));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string temporaryFileNameFor(const std::string& path) {
  return path + kTemporaryFileInfix + createUuid();
}

bool temporaryFileTarget(const std::string& name, std::string& target) {
  constexpr size_t kUuidLength = 36;
  constexpr size_t kInfixLength = sizeof(kTemporaryFileInfix) - 1;
  const size_t suffix = kInfixLength + kUuidLength;
  // sizeof counts the closing NUL, hence the - 1 above: the infix has 5 characters and the suffix
  // 41. A name of 41 or fewer is refused, so `target` never comes back empty.
  if (name.size() <= suffix ||
      name.compare(name.size() - suffix, kInfixLength, kTemporaryFileInfix) != 0) {
    return false;
  }
  for (size_t i = 0; i < kUuidLength; ++i) {
    const char c = name[name.size() - kUuidLength + i];
    // The dash positions in 8-4-4-4-12, counted from 0; they must match the layout createUuid
    // builds.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because std::isxdigit is undefined for negative char values.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  }
  target = name.substr(0, name.size() - suffix);
  return true;
}

bool startProcess(const std::string& program, const std::vector<std::string>& arguments) {
  // The defaults send the child's standard error to /dev/null; the process id is dropped on
  // return.
  ChildStart child;
  return startProcess(program, arguments, child);
}

std::string formatTime(std::time_t time, const char* pattern) {
  std::tm local{};
  if (!toLocalTime(time, local))
    return std::string();
  char buffer[64] = {};
  // strftime returns 0 when the text and its NUL do not fit the 64 bytes, so too long a result
  // becomes "" instead of being cut.
  const size_t length = std::strftime(buffer, sizeof(buffer), pattern, &local);
  return std::string(buffer, length);
}

}  // namespace KivoLicenseCore
