#include "kivolicenseservice/logmask.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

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

// True when `fragment` may be the end of a secret member's name, which a
// trace cut off from its beginning; the empty fragment qualifies too.
bool isSecretNameTail(const std::string& fragment) {
  std::string lowered;
  for (char c : fragment)
    lowered += lower(c);
  for (const char* name : kSecretNames) {
    const size_t length = std::strlen(name);
    if (lowered.size() <= length &&
        std::memcmp(name + length - lowered.size(), lowered.data(), lowered.size()) == 0) {
      return true;
    }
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

bool matchesNoCase(const std::string& text, size_t at, const char* word) {
  const size_t length = std::strlen(word);
  if (text.size() - at < length)
    return false;
  for (size_t i = 0; i < length; ++i) {
    if (lower(text[at + i]) != word[i])
      return false;
  }
  return true;
}

// Masks the value of every "Authorization:" (and "Proxy-Authorization:")
// header line up to its line end.
std::string maskAuthorizationLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    lineEnd = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
    size_t at = lineStart;
    while (at < lineEnd && (text[at] == ' ' || text[at] == '\t'))
      ++at;
    size_t nameEnd = std::string::npos;
    if (matchesNoCase(text, at, "authorization")) {
      nameEnd = at + std::strlen("authorization");
    } else if (matchesNoCase(text, at, "proxy-authorization")) {
      nameEnd = at + std::strlen("proxy-authorization");
    }
    if (nameEnd != std::string::npos) {
      size_t colon = nameEnd;
      while (colon < lineEnd && (text[colon] == ' ' || text[colon] == '\t'))
        ++colon;
      if (colon < lineEnd && text[colon] == ':') {
        size_t valueEnd = lineEnd;
        while (valueEnd > colon + 1 && (text[valueEnd - 1] == '\n' || text[valueEnd - 1] == '\r')) {
          --valueEnd;
        }
        out.append(text, lineStart, colon + 1 - lineStart);
        out += ' ';
        out += kSecretMask;
        out.append(text, valueEnd, lineEnd - valueEnd);
        lineStart = lineEnd;
        continue;
      }
    }
    out.append(text, lineStart, lineEnd - lineStart);
    lineStart = lineEnd;
  }
  return out;
}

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
  bool chunkExtension = false;
  bool escape = false;
  bool bareInString = false;
  int depth = 0;
  std::string name;  // lower-cased head of the current string
  bool nameOverflow = false;

  // Recognises a piece that starts inside or right before a value, whose
  // beginning lay in an earlier piece. Returns where scanning goes on.
  size_t resumeAtStart(const std::string& text, std::string& out) {
    const size_t first = skipSpace(text, 0);
    if (first < text.size() && text[first] == ':') {
      out.append(text, 0, first + 1);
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
      if (!fragment.empty())
        out += kSecretMask;
      out += '"';
      mode = kOutside;
      return quote + 1;
    }
    if (text[next] == ':') {
      // The quote closes a member name whose start was cut off.
      out += fragment;
      out += '"';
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
        out += fragment;
        out += '"';
        mode = kSecretString;
        escape = false;
        return quote + 1;
      }
    }
    return 0;
  }

  void scan(const std::string& text, size_t at, std::string& out) {
    size_t hidden = 0;  // bytes swallowed since the last mask was written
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
          at += secretString(c, out, hidden);
          break;
        case kSecretBare:
          at += secretBare(c, out, hidden);
          break;
      }
    }
    flushMask(out, hidden);
  }

  // One step of scan() per mode: each takes the next byte `c` and returns
  // how many bytes it consumed (0 leaves `c` to the next mode).
  static void flushMask(std::string& out, size_t& hidden) {
    if (hidden > 0)
      out += kSecretMask;
    hidden = 0;
  }

  size_t outside(char c, std::string& out) {
    if (c == '"') {
      mode = kString;
      escape = false;
      name.clear();
      nameOverflow = false;
    }
    out += c;
    return 1;
  }

  size_t inString(char c, std::string& out) {
    out += c;
    if (escape) {
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      mode = !nameOverflow && isSecretName(name) ? kAwaitColon : kOutside;
      return 1;
    }
    if (name.size() < kMaxName) {
      name += lower(c);
    } else {
      nameOverflow = true;
    }
    return 1;
  }

  size_t awaitColon(char c, std::string& out) {
    if (!isSpace(c) && c != ':') {
      mode = kOutside;
      return 0;
    }
    if (c == ':')
      mode = kAwaitValue;
    out += c;
    return 1;
  }

  size_t awaitValue(char c, std::string& out) {
    if (isSpace(c)) {
      out += c;
      return 1;
    }
    if (c == '"') {
      out += c;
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

  size_t secretString(char c, std::string& out, size_t& hidden) {
    if (escape) {
      escape = false;
      ++hidden;
    } else if (c == '\\') {
      escape = true;
      ++hidden;
    } else if (c == '"') {
      flushMask(out, hidden);
      out += c;
      mode = kOutside;
    } else {
      ++hidden;
    }
    return 1;
  }

  size_t secretBare(char c, std::string& out, size_t& hidden) {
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
        flushMask(out, hidden);
        mode = kOutside;
        return 0;  // the delimiter is written as outside text
      }
      if (c == '}' || c == ']')
        --depth;
    }
    ++hidden;
    return 1;
  }
};

SecretMasker::SecretMasker() : state_(new State) {}

SecretMasker::~SecretMasker() = default;

std::string SecretMasker::mask(const std::string& piece) {
  // The stream starts outside any string, so the guesses that maskSecrets
  // makes about where a lone piece starts are not needed here.
  const std::string text = maskAuthorizationLines(piece);
  std::string out;
  out.reserve(text.size() + 16);
  state_->scan(text, 0, out);
  return out;
}

std::string SecretMasker::maskChunked(const std::string& piece) {
  State& state = *state_;
  std::string out;
  out.reserve(piece.size() + 16);
  size_t at = 0;
  while (at < piece.size()) {
    const char c = piece[at];
    if (state.chunkPart == State::kChunkData) {
      const size_t length =
          static_cast<size_t>(std::min<uint64_t>(state.chunkLeft, piece.size() - at));
      state.scan(maskAuthorizationLines(piece.substr(at, length)), 0, out);
      at += length;
      state.chunkLeft -= length;
      if (state.chunkLeft == 0)
        state.chunkPart = State::kChunkDataEnd;
      continue;
    }
    bool framing = false;
    if (state.chunkPart == State::kChunkSize) {
      if (c == '\n') {
        // After the last chunk only trailer lines follow; they are read as
        // data, like anything that is not framing.
        state.chunkPart = State::kChunkData;
        if (state.chunkLeft == 0)
          state.chunkLeft = UINT64_MAX;
        state.chunkExtension = false;
        framing = true;
      } else if (!state.chunkExtension && std::isxdigit(static_cast<unsigned char>(c))) {
        const uint64_t digit = static_cast<uint64_t>(
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : lower(c) - 'a' + 10);
        state.chunkLeft =
            state.chunkLeft > (UINT64_MAX >> 8) ? UINT64_MAX : state.chunkLeft * 16 + digit;
        framing = true;
      } else {
        framing = c == ';' || c == '\r' || c == ' ' || c == '\t' ||
                  (state.chunkExtension && std::strchr("\"{}[]:,", c) == nullptr);
        state.chunkExtension = state.chunkExtension || c == ';';
      }
    } else {  // kChunkDataEnd
      framing = c == '\r' || c == '\n';
      if (c == '\n') {
        state.chunkPart = State::kChunkSize;
        state.chunkLeft = 0;
      }
    }
    if (!framing) {
      // Not the framing of a chunked body: everything from here on is masked
      // as a plain stream.
      state.chunkPart = State::kChunkData;
      state.chunkLeft = UINT64_MAX;
      continue;
    }
    out += c;
    ++at;
  }
  return out;
}

std::string maskSecrets(const std::string& text) {
  const std::string withoutAuthorization = maskAuthorizationLines(text);
  SecretMasker::State state;
  std::string out;
  out.reserve(withoutAuthorization.size() + 16);
  const size_t at = state.resumeAtStart(withoutAuthorization, out);
  state.scan(withoutAuthorization, at, out);
  return out;
}

}  // namespace KivoLicenseService
