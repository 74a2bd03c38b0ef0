// The log masker's property: no secret value survives masking. The input
// steers the building of a JSON body that holds one secret member somewhere
// (its name in any case, any character of it escaped; its value a string or
// a structure), beside members whose names and values come from the input,
// and how the body reaches the masker: whole, as a stream cut into pieces, or
// chunked with any chunk sizes and extensions, cut into pieces again. An
// "Authorization" header line with a secret may come before the body. The
// secret's letters Q and Z occur nowhere else, so any of them in the masked
// text is a leak; the fuzzer's list of secret names is its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "kivolicensecore/logger.h"
#include "kivolicenseservice/logmask.h"

namespace {

const char* const kNames[] = {"password", "token", "jwt"};

// Reads the input as a stream of choices; zeros once it runs out.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  size_t below(size_t bound) { return bound == 0 ? 0 : byte() % bound; }
  bool flag() { return (byte() & 1) != 0; }
  // Up to `maxLength` raw bytes.
  std::string bytes(size_t maxLength) {
    std::string out;
    for (size_t length = below(maxLength + 1); length > 0 && at_ < size_; --length)
      out += static_cast<char>(byte());
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string hex4(unsigned code, bool upper) {
  char buffer[8];
  std::snprintf(buffer, sizeof(buffer), upper ? "%04X" : "%04x", code);
  return buffer;
}

std::string space(Choices& in) {
  static const char kSpace[] = " \t\r\n";
  std::string out;
  for (size_t count = in.below(3); count > 0; --count)
    out += kSpace[in.below(4)];
  return out;
}

// A JSON string with `text` as its content, some characters escaped.
std::string quoted(Choices& in, const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || (byte < 0x80 && in.below(4) == 1)) {
      out += "\\u" + hex4(byte, in.flag());
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Text from the input without the secret's letters.
std::string filler(Choices& in) {
  std::string text = in.bytes(8);
  for (char& c : text) {
    if (c == 'Q' || c == 'Z')
      c = 'q';
  }
  return text;
}

std::string secretString(Choices& in) {
  static const char* const kPieces[] = {"Q", "Z", "\\\"", "\\\\", "\\/", "\\n", "\\u0041", "QZ"};
  std::string out = "\"Q";
  for (size_t count = in.below(8); count > 0; --count)
    out += kPieces[in.below(8)];
  return out + "Z\"";
}

std::string secretMember(Choices& in) {
  std::string name;
  for (const char* c = kNames[in.below(3)]; *c != '\0'; ++c)
    name += in.flag() ? static_cast<char>(*c - 'a' + 'A') : *c;
  std::string value;
  switch (in.below(4)) {
    case 0:
      value = "{" + space(in) + quoted(in, filler(in)) + ":" + secretString(in) + "}";
      break;
    case 1:
      value = "[" + secretString(in) + "," + space(in) + "1]";
      break;
    default:
      value = secretString(in);
  }
  return quoted(in, name) + space(in) + ":" + space(in) + value;
}

// An "Authorization" or "Proxy-Authorization" header line, its name in any
// case, whose credentials hold the secret's letters; the stream may cut it
// anywhere, also inside the name.
std::string authorizationLine(Choices& in) {
  std::string line = in.flag() ? " " : "";
  std::string name = in.flag() ? "Proxy-Authorization" : "Authorization";
  // Any case, but "z" stays small: "Z" is the secret's.
  for (char& c : name) {
    if (c != '-' && c != 'z' && in.flag())
      c = static_cast<char>(c ^ 0x20);
  }
  line += name;
  line += in.flag() ? "\t:" : ":";
  line += in.flag() ? " Basic Q" : "Bearer Q";
  for (char c : filler(in)) {
    if (c != '\r' && c != '\n')
      line += c;
  }
  return line + (in.flag() ? "Z\r\n" : "Z\n");
}

std::string value(Choices& in, int depth, bool& placed);

std::string object(Choices& in, int depth, bool& placed) {
  std::vector<std::string> members;
  for (size_t count = in.below(4); count > 0; --count)
    members.push_back(quoted(in, filler(in)) + space(in) + ":" + space(in) +
                      value(in, depth + 1, placed));
  if (!placed && (depth == 0 || depth >= 2 || in.flag())) {
    members.insert(members.begin() + static_cast<long>(in.below(members.size() + 1)),
                   secretMember(in));
    placed = true;
  }
  std::string out = "{" + space(in);
  for (size_t i = 0; i < members.size(); ++i)
    out += (i > 0 ? "," + space(in) : std::string()) + members[i];
  return out + space(in) + "}";
}

std::string value(Choices& in, int depth, bool& placed) {
  switch (depth < 3 ? in.below(6) : in.below(3)) {
    case 0:
      return quoted(in, filler(in));
    case 1:
      return "-12.5e3";
    case 2:
      return in.flag() ? "true" : "null";
    case 3:
      return "[" + value(in, depth + 1, placed) + "," + space(in) + object(in, depth + 1, placed) +
             "]";
    default:
      return object(in, depth + 1, placed);
  }
}

// `text` cut into pieces of sizes the input chooses.
std::vector<std::string> pieces(Choices& in, const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t length = 1 + in.below(24);
    out.push_back(text.substr(at, length));
    at += length;
  }
  return out;
}

// A chunk extension: a token, a quoted string of any bytes but line ends, or
// bytes of any value.
std::string extension(Choices& in) {
  std::string raw = filler(in);
  std::string out;
  for (char c : raw) {
    if (c != '\r' && c != '\n')
      out += c;
  }
  switch (in.below(4)) {
    case 0:
      return std::string();
    case 1:
      return ";e=\"" + out + "\"";
    case 2:
      return ";" + out;
    default:
      return " ;a=1;b=\"\\\"" + out + "\"";
  }
}

std::string chunked(Choices& in, const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size();) {
    const size_t length = 1 + in.below(32);
    const std::string data = body.substr(at, length);
    char size[32];
    std::snprintf(size, sizeof(size), in.flag() ? "%zX" : "%zx", data.size());
    out += size + extension(in) + "\r\n" + data + "\r\n";
    at += length;
  }
  return out + "0" + extension(in) + "\r\n\r\n";
}

using KivoFuzz::check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivoLicenseCore::Logger::instance().disableOutputs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Choices in(data, size);
  const int how = static_cast<int>(in.below(3));
  bool placed = false;
  std::string body = space(in) + object(in, 0, placed);
  if (in.flag())
    body = "[" + body + "]";
  check(placed && body.find('Q') != std::string::npos, "the body holds the secret");
  if (in.flag())
    body = authorizationLine(in) + body;

  std::string masked;
  if (how == 0) {
    masked = KivoLicenseService::maskSecrets(body);
  } else if (how == 1) {
    KivoLicenseService::SecretMasker masker;
    for (const std::string& piece : pieces(in, body))
      masked += masker.mask(piece);
  } else {
    KivoLicenseService::SecretMasker masker;
    for (const std::string& piece : pieces(in, chunked(in, body)))
      masked += masker.maskChunked(piece);
  }
  if (masked.find_first_of("QZ") != std::string::npos) {
    std::fprintf(stderr, "body: %s\nmasked: %s\n", body.c_str(), masked.c_str());
    check(false, "no secret value survives in the masked text");
  }
  return 0;
}
