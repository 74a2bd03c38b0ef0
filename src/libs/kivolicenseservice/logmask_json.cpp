// The reading of JSON: strings, member names and the values of secret
// members, for a whole text or a piece cut from one.
#include <cstring>
#include <string>

#include "kivolicensecore/secretnames.h"
#include "kivolicenseservice/logmask_p.h"

namespace KivoLicenseService {

namespace {

using KivoLicenseCore::kSecretNames;
using LogMaskParts::hexValue;
using LogMaskParts::isSpace;
using LogMaskParts::lower;
using LogMaskParts::skipSpace;

// Longer strings cannot name a secret member; only this much is kept.
constexpr size_t kMaxName = 16;

bool isSecretName(const std::string& lowered) {
  for (const char* name : kSecretNames) {
    if (lowered == name)
      return true;
  }
  return false;
}

// A character of a member name as compared: ASCII lower-cased; anything else
// stands for itself and matches no secret name.
char nameCharacter(uint32_t code) {
  return code < 0x80 ? lower(static_cast<char>(code)) : '\x01';
}

// The characters of a JSON string's content with its escapes decoded. An
// escape cut off by the end of `text` is dropped.
std::string unescapeName(const std::string& text) {
  std::string name;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') {
      name += nameCharacter(static_cast<unsigned char>(text[at]));
      continue;
    }
    if (++at == text.size())
      break;
    if (text[at] != 'u') {
      name += nameCharacter(static_cast<unsigned char>(text[at]));
      continue;
    }
    uint32_t code = 0;
    size_t digits = 0;
    for (; digits < 4 && at + 1 < text.size() && hexValue(text[at + 1]) >= 0; ++digits)
      code = code * 16 + static_cast<uint32_t>(hexValue(text[++at]));
    if (digits == 4)
      name += nameCharacter(code);
  }
  return name;
}

// True when a secret name ends with `lowered` and has at least `before`
// characters in front of it.
bool isNameTail(const std::string& lowered, size_t before = 0) {
  for (const char* name : kSecretNames) {
    const size_t length = std::strlen(name);
    if (lowered.size() + before <= length &&
        std::memcmp(name + length - lowered.size(), lowered.data(), lowered.size()) == 0) {
      return true;
    }
  }
  return false;
}

// True when `fragment` may be the end of a secret member's name, which a
// trace cut off from its beginning; the empty fragment qualifies too. The
// cut may have fallen inside an escape ("\u0074" leaving "74"), whose rest
// then stands for one unknown character.
bool isSecretNameTail(const std::string& fragment) {
  if (isNameTail(unescapeName(fragment)))
    return true;
  for (size_t cut = 1; cut <= 5 && cut <= fragment.size(); ++cut) {
    const char c = fragment[cut - 1];
    if (hexValue(c) < 0 && !(cut == 1 && c == 'u'))
      break;
    if (isNameTail(unescapeName(fragment.substr(cut)), 1))
      return true;
  }
  return false;
}

// The next '"' at or after `at` that no backslash escapes; npos when none.
size_t findQuote(const std::string& text, size_t at) {
  for (; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at;
    }
  }
  return std::string::npos;
}

}  // namespace

size_t SecretMasker::State::resumeAtStart(const std::string& text, MaskedOutput& out) {
  const size_t first = skipSpace(text, 0);
  if (first < text.size() && text[first] == ':') {
    out.show(text.substr(0, first + 1));
    mode = kAwaitValue;
    return first + 1;
  }
  const size_t quote = findQuote(text, 0);
  if (quote == std::string::npos)
    return 0;
  const std::string fragment = text.substr(0, quote);
  const size_t next = skipSpace(text, quote + 1);
  if (next == text.size() || std::strchr(",}]", text[next]) != nullptr) {
    // The quote closes a value whose start was cut off.
    out.hide(fragment.size());
    out.show('"');
    mode = kOutside;
    return quote + 1;
  }
  if (text[next] == ':') {
    // The quote closes a member name whose start was cut off.
    out.show(fragment);
    out.show('"');
    mode = isSecretNameTail(fragment) ? kAwaitColon : kOutside;
    return quote + 1;
  }
  if (skipSpace(fragment, 0) == fragment.size()) {
    // A string that opens the piece and is not a member name is a value
    // whose name came earlier.
    const size_t closing = findQuote(text, quote + 1);
    const size_t after = closing == std::string::npos ? text.size() : skipSpace(text, closing + 1);
    if (after == text.size() || text[after] != ':') {
      out.show(fragment);
      out.show('"');
      mode = kSecretString;
      escape = false;
      return quote + 1;
    }
  }
  return 0;
}

void SecretMasker::State::scan(const std::string& text, size_t at, MaskedOutput& out) {
  while (at < text.size()) {
    const char c = text[at];
    switch (mode) {
      case kOutside:
        at += outside(c, out);
        break;
      case kString:
        at += inString(c, out);
        break;
      case kAwaitColon:
        at += awaitColon(c, out);
        break;
      case kAwaitValue:
        at += awaitValue(c, out);
        break;
      case kSecretString:
        at += secretString(c, out);
        break;
      case kSecretBare:
        at += secretBare(c, out);
        break;
    }
  }
  out.flush();
}

size_t SecretMasker::State::outside(char c, MaskedOutput& out) {
  if (c == '"') {
    mode = kString;
    escape = false;
    unicodeLeft = 0;
    name.clear();
    nameOverflow = false;
  } else if (c == '{' || c == '[') {
    ++nesting;
  } else if (c == '}' || c == ']') {
    unbalanced = unbalanced || nesting == 0;
    --nesting;
  }
  out.show(c);
  return 1;
}

void SecretMasker::State::addToName(uint32_t code) {
  if (name.size() < kMaxName) {
    name += nameCharacter(code);
  } else {
    nameOverflow = true;
  }
}

size_t SecretMasker::State::inString(char c, MaskedOutput& out) {
  out.show(c);
  if (unicodeLeft > 0) {
    const int digit = hexValue(c);
    if (digit >= 0) {
      unicode = unicode * 16 + static_cast<uint32_t>(digit);
      if (--unicodeLeft == 0)
        addToName(unicode);
      return 1;
    }
    // Not JSON: a name with a broken escape is no secret one.
    unicodeLeft = 0;
    nameOverflow = true;
  }
  if (escape) {
    escape = false;
    if (c == 'u') {
      unicodeLeft = 4;
      unicode = 0;
    } else {
      addToName(static_cast<unsigned char>(c));
    }
  } else if (c == '\\') {
    escape = true;
  } else if (c == '"') {
    mode = !nameOverflow && isSecretName(name) ? kAwaitColon : kOutside;
  } else {
    addToName(static_cast<unsigned char>(c));
  }
  return 1;
}

size_t SecretMasker::State::awaitColon(char c, MaskedOutput& out) {
  if (!isSpace(c) && c != ':') {
    mode = kOutside;
    return 0;
  }
  if (c == ':')
    mode = kAwaitValue;
  out.show(c);
  return 1;
}

size_t SecretMasker::State::awaitValue(char c, MaskedOutput& out) {
  if (isSpace(c)) {
    out.show(c);
    return 1;
  }
  if (c == '"') {
    out.show(c);
    mode = kSecretString;
    escape = false;
    return 1;
  }
  if (c == ',' || c == '}' || c == ']') {
    mode = kOutside;
  } else {
    mode = kSecretBare;
    depth = 0;
    bareInString = false;
    escape = false;
  }
  return 0;
}

size_t SecretMasker::State::secretString(char c, MaskedOutput& out) {
  if (escape) {
    escape = false;
  } else if (c == '\\') {
    escape = true;
  } else if (c == '"') {
    out.show(c);
    mode = kOutside;
    return 1;
  }
  out.hide();
  return 1;
}

size_t SecretMasker::State::secretBare(char c, MaskedOutput& out) {
  if (bareInString) {
    if (escape) {
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      bareInString = false;
    }
  } else if (c == '"') {
    bareInString = true;
  } else if (c == '{' || c == '[') {
    ++depth;
  } else if (c == '}' || c == ']' || c == ',' || c == '\n' || c == '\r') {
    if (depth == 0) {
      mode = kOutside;
      return 0;  // the delimiter is written as outside text
    }
    if (c == '}' || c == ']')
      --depth;
  }
  out.hide();
  return 1;
}

}  // namespace KivoLicenseService
