#ifndef KIVOLICENSESERVICE_LOGMASK_P_H_
#define KIVOLICENSESERVICE_LOGMASK_P_H_

// What the parts of the log masking share. Private to the library.
// logmask.cpp holds the public entries, logmask_json.cpp the reading of
// JSON (secret members), logmask_headers.cpp the "Authorization" header
// lines, and logmask_chunked.cpp the chunk framing of a chunked body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivolicenseservice/logmask.h"

namespace KivoLicenseService {

namespace LogMaskParts {

// JSON's white space, and the form feed and vertical tab besides.
bool isSpace(char c);
// ASCII lower case; any other byte stands for itself.
char lower(char c);
// The value of a hexadecimal digit in either case; -1 for any other byte.
int hexValue(char c);
// The first byte at or after `at` that is not isSpace(); text.size() when none.
size_t skipSpace(const std::string& text, size_t at);

// Masks the value of every "Authorization:" (and "Proxy-Authorization:")
// header line up to its line end. The text may come in pieces: a line cut
// anywhere is masked as the whole line is, since the name may lie in one
// piece and its value in the next.
class AuthorizationLines {
 public:
  // `piece` continues the text of the earlier calls.
  std::string mask(const std::string& piece);

 private:
  enum Part {
    kLineStart,   // before the name, after any blanks
    kName,        // matched_ characters of name_ read
    kAwaitColon,  // after the whole name
    kValue,       // masked up to the line end
    kOtherLine,
  };

  // One byte of a line other than its "\n"; false when it is not shown.
  bool step(char c, std::string& out);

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

}  // namespace LogMaskParts

// A small JSON lexer that only tells strings, member names and the values of
// secret members apart; it tolerates text that is not JSON. Its steps are in
// logmask_json.cpp, those of the chunk framing in logmask_chunked.cpp.
struct SecretMasker::State {
  using MaskedOutput = LogMaskParts::MaskedOutput;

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
  LogMaskParts::AuthorizationLines authorization;

  // True when everything read so far is closed: no open string, value or
  // bracket.
  bool complete() const { return mode == kOutside && nesting == 0 && !unbalanced; }

  // Recognises a piece that starts inside or right before a value, whose
  // beginning lay in an earlier piece. Returns where scanning goes on.
  size_t resumeAtStart(const std::string& text, MaskedOutput& out);
  // Reads `text` from `at` on, continuing where the last call ended.
  void scan(const std::string& text, size_t at, MaskedOutput& out);

  // One step of scan() per mode: each takes the next byte `c` and returns
  // how many bytes it consumed (0 leaves `c` to the next mode).
  size_t outside(char c, MaskedOutput& out);
  // Names are compared as JSON reads them, escapes decoded.
  size_t inString(char c, MaskedOutput& out);
  size_t awaitColon(char c, MaskedOutput& out);
  size_t awaitValue(char c, MaskedOutput& out);
  size_t secretString(char c, MaskedOutput& out);
  size_t secretBare(char c, MaskedOutput& out);
  void addToName(uint32_t code);

  // One byte of maskChunked while it reads the chunk framing: true when `c`
  // is framing, false when the body is not framed as announced.
  bool chunkFraming(char c);
};

}  // namespace KivoLicenseService

#endif  // KIVOLICENSESERVICE_LOGMASK_P_H_
