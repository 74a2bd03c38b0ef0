#include "kivolicenseservice/logmask.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kivolicensecore/secretnames.h"

namespace KivoLicenseService {

namespace {

using KivoLicenseCore::kSecretNames;
// Longer strings cannot name a secret member; only this much is kept.
constexpr size_t kMaxName = 16;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool isSecretName(const std::string& lowered) {
  for (const char* name : kSecretNames) {
    if (lowered == name)
      return true;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  const char lowered = lower(c);
  return lowered >= 'a' && lowered <= 'f' ? lowered - 'a' + 10 : -1;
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

size_t skipSpace(const std::string& text, size_t at) {
  while (at < text.size() && isSpace(text[at]))
    ++at;
  return at;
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

// Masks the value of every "Authorization:" (and "Proxy-Authorization:")
// header line up to its line end. The text may come in pieces: a line cut
// anywhere is masked as the whole line is, since the name may lie in one
// piece and its value in the next.
class AuthorizationLines {
 public:
  // `piece` continues the text of the earlier calls.
  std::string mask(const std::string& piece) {
    std::string out;
    out.reserve(piece.size() + 16);
    for (char c : piece) {
      if (c == '\n') {
        part_ = kLineStart;
      } else if (!step(c, out)) {
        continue;
      }
      out += c;
    }
    return out;
  }

 private:
  enum Part {
    kLineStart,   // before the name, after any blanks
    kName,        // matched_ characters of name_ read
    kAwaitColon,  // after the whole name
    kValue,       // masked up to the line end
    kOtherLine,
  };

  // One byte of a line other than its "\n"; false when it is not shown.
  bool step(char c, std::string& out) {
    switch (part_) {
      case kLineStart:
        if (c == ' ' || c == '\t')
          return true;
        name_ = lower(c) == 'a' ? "authorization" : lower(c) == 'p' ? "proxy-authorization" : "";
        matched_ = 1;
        part_ = *name_ != '\0' ? kName : kOtherLine;
        return true;
      case kName:
        if (lower(c) != name_[matched_]) {
          part_ = kOtherLine;
        } else if (name_[++matched_] == '\0') {
          part_ = kAwaitColon;
        }
        return true;
      case kAwaitColon:
        if (c == ':') {
          out += ": ";
          out += kSecretMask;
          part_ = kValue;
          return false;
        }
        if (c != ' ' && c != '\t')
          part_ = kOtherLine;
        return true;
      case kValue:
        // The line end stays, so the log keeps its lines.
        return c == '\r';
      case kOtherLine:
        return true;
    }
    return true;
  }

  Part part_ = kLineStart;
  const char* name_ = "";
  size_t matched_ = 0;
};

// Where the lexer puts what it reads: each byte is shown or hidden, and a
// run of hidden bytes becomes one mask. With `marks` set it only records,
// byte by byte, whether the byte is hidden.
struct MaskedOutput {
  std::string text;
  std::vector<bool>* marks = nullptr;
  size_t hidden = 0;  // bytes hidden since the last mask was written

  void show(char c) {
    if (marks != nullptr) {
      marks->push_back(false);
      return;
    }
    flush();
    text += c;
  }
  void show(const std::string& bytes) {
    for (char c : bytes)
      show(c);
  }
  void hide(size_t count = 1) {
    if (marks != nullptr) {
      marks->insert(marks->end(), count, true);
      return;
    }
    hidden += count;
  }
  void flush() {
    if (hidden > 0)
      text += kSecretMask;
    hidden = 0;
  }
};

}  // namespace

// A small JSON lexer that only tells strings, member names and the values of
// secret members apart; it tolerates text that is not JSON.
struct SecretMasker::State {
  enum Mode {
    kOutside,
    kString,        // inside a string that is not a secret value
    kAwaitColon,    // after the name of a secret member
    kAwaitValue,    // after the name of a secret member and its ':'
    kSecretString,  // inside a secret string value
    kSecretBare,    // inside a secret value that is not a string
  };
  Mode mode = kOutside;
  // Where maskChunked stands in the chunk framing.
  enum ChunkPart {
    kChunkSize,     // the hexadecimal size and any extension, up to "\n"
    kChunkData,     // chunkLeft bytes of data
    kChunkDataEnd,  // the "\r\n" after the data
  };
  ChunkPart chunkPart = kChunkSize;
  uint64_t chunkLeft = 0;
  bool chunkDigits = false;     // the size line has its digits
  bool chunkExtension = false;  // past them: the rest of the line is framing
  bool escape = false;
  int unicodeLeft = 0;  // hex digits still to come in a "\u" escape
  uint32_t unicode = 0;
  bool bareInString = false;
  int depth = 0;
  // Brackets opened and not closed outside strings; below zero once a
  // closing one had no opening one.
  int nesting = 0;
  bool unbalanced = false;
  std::string name;  // the current string's head, unescaped and lower-cased
  bool nameOverflow = false;
  AuthorizationLines authorization;

  // True when everything read so far is closed: no open string, value or
  // bracket.
  bool complete() const { return mode == kOutside && nesting == 0 && !unbalanced; }

  // Recognises a piece that starts inside or right before a value, whose
  // beginning lay in an earlier piece. Returns where scanning goes on.
  size_t resumeAtStart(const std::string& text, MaskedOutput& out) {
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
      const size_t after =
          closing == std::string::npos ? text.size() : skipSpace(text, closing + 1);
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

  void scan(const std::string& text, size_t at, MaskedOutput& out) {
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

  // One step of scan() per mode: each takes the next byte `c` and returns
  // how many bytes it consumed (0 leaves `c` to the next mode).
  size_t outside(char c, MaskedOutput& out) {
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

  void addToName(uint32_t code) {
    if (name.size() < kMaxName) {
      name += nameCharacter(code);
    } else {
      nameOverflow = true;
    }
  }

  // Names are compared as JSON reads them, escapes decoded.
  size_t inString(char c, MaskedOutput& out) {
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

  size_t awaitColon(char c, MaskedOutput& out) {
    if (!isSpace(c) && c != ':') {
      mode = kOutside;
      return 0;
    }
    if (c == ':')
      mode = kAwaitValue;
    out.show(c);
    return 1;
  }

  size_t awaitValue(char c, MaskedOutput& out) {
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

  size_t secretString(char c, MaskedOutput& out) {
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

  size_t secretBare(char c, MaskedOutput& out) {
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

  // One byte of maskChunked while it reads the chunk framing: true when `c`
  // is framing, false when the body is not framed as announced.
  bool chunkFraming(char c) {
    if (chunkPart == kChunkDataEnd) {
      if (c == '\n') {
        chunkPart = kChunkSize;
        chunkLeft = 0;
        chunkDigits = false;
        chunkExtension = false;
      }
      return c == '\r' || c == '\n';
    }
    if (c == '\n') {
      // After the last chunk only trailer lines follow; they are read as
      // data, like anything that is not framing.
      chunkPart = kChunkData;
      if (chunkLeft == 0)
        chunkLeft = UINT64_MAX;
      return true;
    }
    const int digit = hexValue(c);
    if (!chunkExtension && digit >= 0) {
      chunkLeft = chunkLeft > (UINT64_MAX >> 8) ? UINT64_MAX
                                                : chunkLeft * 16 + static_cast<uint64_t>(digit);
      chunkDigits = true;
      return true;
    }
    // Once the size stands, the rest of its line (extensions, quoted strings
    // and any byte value) is framing.
    if (chunkDigits || chunkExtension || c == ';') {
      chunkExtension = true;
      return true;
    }
    return c == '\r' || c == ' ' || c == '\t';
  }
};

SecretMasker::SecretMasker() : state_(new State) {}

SecretMasker::~SecretMasker() = default;

std::string SecretMasker::mask(const std::string& piece) {
  // The stream starts outside any string, so the guesses that maskSecrets
  // makes about where a lone piece starts are not needed here.
  const std::string text = state_->authorization.mask(piece);
  MaskedOutput out;
  out.text.reserve(text.size() + 16);
  state_->scan(text, 0, out);
  return out.text;
}

std::string SecretMasker::maskChunked(const std::string& piece) {
  State& state = *state_;
  MaskedOutput out;
  out.text.reserve(piece.size() + 16);
  size_t at = 0;
  while (at < piece.size()) {
    if (state.chunkPart == State::kChunkData) {
      const size_t length =
          static_cast<size_t>(std::min<uint64_t>(state.chunkLeft, piece.size() - at));
      state.scan(state.authorization.mask(piece.substr(at, length)), 0, out);
      at += length;
      state.chunkLeft -= length;
      if (state.chunkLeft == 0)
        state.chunkPart = State::kChunkDataEnd;
      continue;
    }
    if (!state.chunkFraming(piece[at])) {
      // Not the framing of a chunked body: everything from here on is masked
      // as a plain stream.
      state.chunkPart = State::kChunkData;
      state.chunkLeft = UINT64_MAX;
      continue;
    }
    out.text += piece[at];
    ++at;
  }
  return out.text;
}

namespace {

// What one reading of `text` hides, byte by byte.
std::vector<bool> hiddenBytes(const std::string& text, bool resume, bool* complete) {
  std::vector<bool> marks;
  marks.reserve(text.size());
  MaskedOutput out;
  out.marks = &marks;
  SecretMasker::State state;
  const size_t at = resume ? state.resumeAtStart(text, out) : 0;
  state.scan(text, at, out);
  if (complete != nullptr)
    *complete = state.complete();
  return marks;
}

}  // namespace

std::string maskSecrets(const std::string& text) {
  const std::string withoutAuthorization = AuthorizationLines().mask(text);
  // Read from its start, as a whole text. A text that does not open and
  // close as JSON does may be a piece cut from a body; then whatever a
  // reading that guesses where the piece starts hides is hidden as well.
  bool complete = false;
  std::vector<bool> hidden = hiddenBytes(withoutAuthorization, false, &complete);
  const size_t first = skipSpace(withoutAuthorization, 0);
  const bool opensAsJson =
      first < withoutAuthorization.size() &&
      (withoutAuthorization[first] == '{' || withoutAuthorization[first] == '[');
  if (!(opensAsJson && complete)) {
    const std::vector<bool> guessed = hiddenBytes(withoutAuthorization, true, nullptr);
    for (size_t i = 0; i < hidden.size(); ++i)
      hidden[i] = hidden[i] || guessed[i];
  }
  MaskedOutput out;
  out.text.reserve(withoutAuthorization.size() + 16);
  for (size_t i = 0; i < withoutAuthorization.size(); ++i) {
    if (hidden[i]) {
      out.hide();
    } else {
      out.show(withoutAuthorization[i]);
    }
  }
  out.flush();
  return out.text;
}

}  // namespace KivoLicenseService
