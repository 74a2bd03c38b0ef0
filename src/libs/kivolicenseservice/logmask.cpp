// The public entries of the log masking, and the text helpers its parts share.
#include "kivolicenseservice/logmask.h"

#include <cctype>
#include <string>
#include <vector>

#include "kivolicenseservice/logmask_p.h"

namespace KivoLicenseService {

namespace LogMaskParts {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  const char lowered = lower(c);
  return lowered >= 'a' && lowered <= 'f' ? lowered - 'a' + 10 : -1;
}

size_t skipSpace(const std::string& text, size_t at) {
  while (at < text.size() && isSpace(text[at]))
    ++at;
  return at;
}

}  // namespace LogMaskParts

using LogMaskParts::AuthorizationLines;
using LogMaskParts::MaskedOutput;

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
  const size_t first = LogMaskParts::skipSpace(withoutAuthorization, 0);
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
